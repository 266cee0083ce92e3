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

enum class Stand { HeldFifo, EndlessFile, Tabs, LineFeeds };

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

const std::string kRequests = [] {
  std::string requests;
  for (const std::string& kind : kReaderKinds) requests += kind + "\n";
  return requests;
}();

// Runs one mode on the tree and checks status, silence, memory and format.
void checkRun(const std::map<std::string, std::string>& env, const std::string& mode,
              const std::string& what, long memoryBoundKiB = kMemoryBoundKiB) {
  const bool reader = mode == "--activity-reader";
  ChildResult result = runChild(ChildOptions{{mode}, env, "", "", PipeSignal::Default},
                                reader ? kRequests : "", 30s);
  EXPECT_EQ(result.status, 0) << what << " " << mode << " (-1: hung or ran out of memory)";
  EXPECT_EQ(result.err, "") << what;
  EXPECT_LT(result.peakResidentKiB, memoryBoundKiB) << what << " " << mode;
  EXPECT_TRUE(wellFormed(result.out)) << what << " " << mode;
  if (!reader) return;
  std::string rest = result.out;
  for (const std::string& kind : kReaderKinds) {
    const std::string closing = "snapshot-end\t" + kind + "\n";
    std::size_t at = rest.find(closing);
    ASSERT_NE(at, std::string::npos) << what << ": no answer to " << kind;
    const std::string answer = rest.substr(0, at + closing.size());
    EXPECT_EQ(answerProblem(answer, kind, true), "") << what << ":\n" << answer.substr(0, 2000);
    rest.erase(0, at + closing.size());
  }
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool barWidgetReads(const std::string& file) {
  return file == "proc/stat" || file == "proc/meminfo" || file == "proc/loadavg";
}

// A FIFO without a writer reads as empty once opened without blocking: every
// file is one at the same time.
TEST(HostileTree, EveryFileAFifoWithoutWriter) {
  FixtureTree tree;
  tree.apply(kSmallSystem);
  for (const std::string& file : regularFiles(tree.root())) {
    tree.remove(file);
    ASSERT_EQ(::mkfifo(tree.path(file).c_str(), 0600), 0);
  }
  for (const std::string& mode : kModes) checkRun(smallSystemEnvironment(tree), mode, "FIFOs");
}

// The sysfs files are read by the same few bounded readers, each holding one
// value: all of them never end at once. (Per file, below, for the rest.) The
// CPU discovery keeps four texts of each CPU for the whole run, each as long
// as one read may be, so the bound here is that of the two CPUs' texts.
TEST(HostileTree, EverySysfsFileEndless) {
  FixtureTree tree;
  tree.apply(kSmallSystem);
  for (const std::string& file : regularFiles(tree.root())) {
    if (!startsWith(file, "sys/")) continue;
    tree.remove(file);
    ASSERT_EQ(::symlink("/dev/zero", tree.path(file).c_str()), 0);
  }
  constexpr long kRetainedBoundKiB = (kSanitized ? 1024L : 400L) * 1024L;
  checkRun(smallSystemEnvironment(tree), "--activity-reader", "sysfs files as /dev/zero",
           kRetainedBoundKiB);
}

// A FIFO whose writer never writes blocks a plain read forever; /dev/zero
// never ends; texts made only of tabs or line feeds are the most pieces a
// parser can be given. One file at a time, so that every reader meets them;
// the last three for the files parsed line by line and word by word (proc
// files and the files the settings name).
TEST(HostileTree, EachFileAFifoWithSilentWriterOrEndless) {
  FixtureTree separators;
  separators.write("tabs", std::string(kSeparatorFileBytes, '\t'));
  separators.write("line feeds", std::string(kSeparatorFileBytes, '\n'));
  FixtureTree tree;
  tree.apply(kSmallSystem);
  const auto env = smallSystemEnvironment(tree);
  for (const std::string& file : regularFiles(tree.root())) {
    const std::string path = tree.path(file);
    const std::string saved = contentOf(path);
    for (Stand stand : {Stand::HeldFifo, Stand::EndlessFile, Stand::Tabs, Stand::LineFeeds}) {
      if (stand != Stand::HeldFifo && startsWith(file, "sys/")) continue;
      tree.remove(file);
      int writer = -1;
      if (stand == Stand::EndlessFile) {
        ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
      } else if (stand == Stand::Tabs) {
        ASSERT_EQ(::symlink(separators.path("tabs").c_str(), path.c_str()), 0);
      } else if (stand == Stand::LineFeeds) {
        ASSERT_EQ(::symlink(separators.path("line feeds").c_str(), path.c_str()), 0);
      } else {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      }
      const std::string what = file + (stand == Stand::HeldFifo      ? " as a FIFO with a writer"
                                       : stand == Stand::EndlessFile ? " as /dev/zero"
                                       : stand == Stand::Tabs        ? " as a file of tabs"
                                                                     : " as a file of line feeds");
      const long bound =
          stand == Stand::Tabs || stand == Stand::LineFeeds ? kSeparatorBoundKiB : kMemoryBoundKiB;
      checkRun(env, "--activity-reader", what, bound);
      if (barWidgetReads(file)) checkRun(env, "--bar-widget", what, bound);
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

namespace vantrel::test {
namespace {

// Names in the tree are outside text as much as contents are: each entry in
// turn gets a tab and a line feed in the middle of its name.
TEST(HostileTree, TabsAndLineFeedsInNamesNeverReachARecord) {
  FixtureTree tree;
  tree.apply(kSmallSystem);
  const auto env = smallSystemEnvironment(tree);
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(tree.root()))
    entries.push_back(fs::relative(entry.path(), tree.root()).string());
  for (const std::string& entry : entries) {
    const fs::path from = tree.path(entry);
    std::string name = from.filename().string();
    name.insert(name.size() / 2, "\t\n");
    const fs::path to = from.parent_path() / name;
    fs::rename(from, to);
    ChildResult result = runChild(
        ChildOptions{{"--activity-reader"}, env, "", "", PipeSignal::Default}, kRequests, 30s);
    fs::rename(to, from);
    EXPECT_EQ(result.status, 0) << entry;
    EXPECT_EQ(result.err, "") << entry;
    std::string rest = result.out;
    for (const std::string& kind : kReaderKinds) {
      const std::string closing = "snapshot-end\t" + kind + "\n";
      std::size_t at = rest.find(closing);
      ASSERT_NE(at, std::string::npos) << entry << ": no answer to " << kind;
      const std::string answer = rest.substr(0, at + closing.size());
      EXPECT_EQ(answerProblem(answer, kind, true), "") << "renamed " << entry << ":\n" << answer;
      rest.erase(0, at + closing.size());
    }
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vantrel::test
