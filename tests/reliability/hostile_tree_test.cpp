// Files inside the proc and sys trees that are not what they seem: each file
// of the small machine in turn becomes a FIFO without a writer, a FIFO whose
// writer never writes, or a link to /dev/zero. No snapshot may block on it,
// run out of memory reading it, or write a malformed line because of it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reliability/child_process.h"
#include "reliability/fixture_system.h"
#include "support/harness.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr long kMemoryBoundKiB = (kSanitized ? 400L : 160L) * 1024L;

enum class Stand { Fifo, HeldFifo, EndlessFile };

const std::string kModes[] = {"--activity-reader", "--bar-widget"};

std::vector<std::string> regularFiles(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !entry.is_symlink())
      files.push_back(fs::relative(entry.path(), root).string());
  }
  return files;
}

std::string contentOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

TEST(HostileTree, NoSnapshotBlocksOrGrowsOnFifosAndEndlessFiles) {
  FixtureTree tree;
  tree.apply(kSmallSystem);
  const auto env = smallSystemEnvironment(tree);
  std::string requests;
  for (const std::string& kind : kReaderKinds) requests += kind + "\n";

  for (const std::string& file : regularFiles(tree.root())) {
    const std::string path = tree.path(file);
    const std::string saved = contentOf(path);
    for (Stand stand : {Stand::Fifo, Stand::HeldFifo, Stand::EndlessFile}) {
      tree.remove(file);
      int writer = -1;
      if (stand == Stand::EndlessFile) {
        ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
      } else {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        if (stand == Stand::HeldFifo) writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      }
      const std::string what = file + (stand == Stand::Fifo       ? " as a FIFO"
                                       : stand == Stand::HeldFifo ? " as a FIFO with a writer"
                                                                  : " as /dev/zero");
      for (const std::string& mode : kModes) {
        // The bar widget reads three files only.
        if (mode == "--bar-widget" && file != "proc/stat" && file != "proc/meminfo" &&
            file != "proc/loadavg")
          continue;
        ChildResult result = runChild(ChildOptions{{mode}, env, "", "", PipeSignal::Default},
                                      mode == "--bar-widget" ? "" : requests, 30s);
        EXPECT_EQ(result.status, 0) << what << " " << mode << " (-1: hung or ran out of memory)";
        EXPECT_EQ(result.err, "") << what;
        EXPECT_LT(result.peakResidentKiB, kMemoryBoundKiB) << what << " " << mode;
        EXPECT_TRUE(wellFormed(result.out)) << what << " " << mode << ":\n" << result.out;
        if (mode == "--activity-reader") {
          std::string rest = result.out;
          for (const std::string& kind : kReaderKinds) {
            const std::string closing = "snapshot-end\t" + kind + "\n";
            std::size_t at = rest.find(closing);
            ASSERT_NE(at, std::string::npos) << what << ": no answer to " << kind;
            EXPECT_EQ(answerProblem(rest.substr(0, at + closing.size()), kind, true), "")
                << what << ":\n"
                << rest.substr(0, at + closing.size());
            rest.erase(0, at + closing.size());
          }
        }
      }
      if (writer >= 0) ::close(writer);
      tree.remove(file);
      if (HasFailure()) return;
    }
    tree.write(file, saved);
  }
}

}  // namespace
}  // namespace vantrel::test

namespace vantrel::test {
namespace {

// The text with a tab and a carriage return put into the middle of each line.
std::string poisoned(const std::string& content) {
  std::string out;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    line.insert(line.size() / 2, "\t\r");
    out += line;
    if (end < content.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

TEST(HostileTree, TabsAndCarriageReturnsInsideFilesNeverReachARecord) {
  FixtureTree tree;
  tree.apply(kSmallSystem);
  const auto env = smallSystemEnvironment(tree);
  std::string requests;
  for (const std::string& kind : kReaderKinds) requests += kind + "\n";
  for (const std::string& file : regularFiles(tree.root())) {
    const std::string saved = contentOf(tree.path(file));
    tree.write(file, poisoned(saved));
    ChildResult result = runChild(
        ChildOptions{{"--activity-reader"}, env, "", "", PipeSignal::Default}, requests, 30s);
    EXPECT_EQ(result.status, 0) << file;
    EXPECT_EQ(result.err, "") << file;
    std::string rest = result.out;
    for (const std::string& kind : kReaderKinds) {
      const std::string closing = "snapshot-end\t" + kind + "\n";
      std::size_t at = rest.find(closing);
      ASSERT_NE(at, std::string::npos) << file << ": no answer to " << kind;
      const std::string answer = rest.substr(0, at + closing.size());
      EXPECT_EQ(answerProblem(answer, kind, true), "") << "tab in " << file << ":\n" << answer;
      rest.erase(0, at + closing.size());
    }
    tree.write(file, saved);
  }
}

}  // namespace
}  // namespace vantrel::test
