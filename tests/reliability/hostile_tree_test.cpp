// SPDX-License-Identifier: MIT
// Files and names inside the proc and sys trees that are not what they seem:
// FIFOs without a writer or with a writer that never writes, files that never
// end (/dev/zero), files made only of separators, and tabs, carriage returns
// and line feeds inside contents and names. No snapshot may block on them,
// run out of memory reading them, or write a malformed line because of them.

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

#include "reliability/answers.h"
#include "reliability/fixture_system.h"
#include "support/harness.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kRequests = [] {
  std::string requests;
  for (const std::string& kind : kReaderKinds) requests += kind + "\n";
  return requests;
}();

std::vector<std::string> regularFiles(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !entry.is_symlink())
      files.push_back(fs::relative(entry.path(), root).string());
  }
  return files;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool barWidgetReads(const std::string& file) {
  return file == "proc/stat" || file == "proc/meminfo" || file == "proc/loadavg";
}

std::string contentOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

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

// A FIFO without a writer reads as empty once opened without blocking: every
// file is one at the same time.
TEST(HostileTree, EveryFileAFifoWithoutWriter) {
  FixtureTree tree;
  tree.apply(kSmallSystem);
  for (const std::string& file : regularFiles(tree.root())) {
    tree.remove(file);
    ASSERT_EQ(::mkfifo(tree.path(file).c_str(), 0600), 0);
  }
  checkRun(smallSystemEnvironment(tree), "--activity-reader", "FIFOs");
  checkRun(smallSystemEnvironment(tree), "--bar-widget", "FIFOs");
}

// The sysfs files hold one value each and are read by the same few bounded
// readers: all of them at once never end, or are FIFOs whose writer never
// writes (a plain read would block for good). The CPU discovery keeps four
// texts of each CPU for the whole run, each as long as one read may be, so
// the bound for the endless files is that of the two CPUs' texts.
TEST(HostileTree, EverySysfsFileEndlessOrASilentFifo) {
  FixtureTree tree;
  tree.apply(kSmallSystem);
  std::vector<int> writers;
  for (bool endless : {true, false}) {
    for (const std::string& file : regularFiles(tree.root())) {
      if (!startsWith(file, "sys/")) continue;
      tree.remove(file);
      if (endless) {
        ASSERT_EQ(::symlink("/dev/zero", tree.path(file).c_str()), 0);
      } else {
        ASSERT_EQ(::mkfifo(tree.path(file).c_str(), 0600), 0);
        writers.push_back(::open(tree.path(file).c_str(), O_RDWR | O_CLOEXEC));
      }
    }
    constexpr long kRetainedBoundKiB = (kSanitized ? 1024L : 400L) * 1024L;
    checkRun(smallSystemEnvironment(tree), "--activity-reader",
             endless ? "sysfs files as /dev/zero" : "sysfs files as FIFOs with a writer",
             kRetainedBoundKiB);
    tree.remove("sys");
    tree.apply(kSmallSystem);
  }
  for (int writer : writers) ::close(writer);
}

// The files parsed line by line and word by word (proc files and the files
// the settings name), one at a time, so that every parser meets each: a FIFO
// whose writer never writes, a file that never ends, and a file of nothing
// but separators (one line of tabs, then line feeds), the most pieces a
// parser can be given; a parser keeping one per piece would need several
// times the file's size.
TEST(HostileTree, EachParsedFileASilentFifoEndlessOrSeparators) {
  enum class Stand { HeldFifo, EndlessFile, Separators };
  FixtureTree separators;
  separators.write("separators", std::string(kSeparatorFileBytes / 2, '\t') +
                                     std::string(kSeparatorFileBytes / 2, '\n'));
  FixtureTree tree;
  tree.apply(kSmallSystem);
  const auto env = smallSystemEnvironment(tree);
  for (const std::string& file : regularFiles(tree.root())) {
    if (startsWith(file, "sys/")) continue;
    const std::string path = tree.path(file);
    const std::string saved = contentOf(path);
    for (Stand stand : {Stand::HeldFifo, Stand::EndlessFile, Stand::Separators}) {
      tree.remove(file);
      int writer = -1;
      if (stand == Stand::EndlessFile) {
        ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
      } else if (stand == Stand::Separators) {
        ASSERT_EQ(::symlink(separators.path("separators").c_str(), path.c_str()), 0);
      } else {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      }
      const std::string what = file + (stand == Stand::HeldFifo      ? " as a FIFO with a writer"
                                       : stand == Stand::EndlessFile ? " as /dev/zero"
                                                                     : " as separators");
      const long bound = stand == Stand::Separators ? kSeparatorBoundKiB : kMemoryBoundKiB;
      checkRun(env, "--activity-reader", what, bound);
      if (barWidgetReads(file)) checkRun(env, "--bar-widget", what, bound);
      if (writer >= 0) ::close(writer);
      tree.remove(file);
      if (HasFailure()) return;
    }
    tree.write(file, saved);
  }
}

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
  for (const std::string& file : regularFiles(tree.root())) {
    const std::string saved = contentOf(tree.path(file));
    tree.write(file, poisoned(saved));
    checkRun(env, "--activity-reader", "tab in " + file);
    tree.write(file, saved);
    if (HasFailure()) return;
  }
}

// Names in the tree are outside text as much as contents are: each entry the
// program finds by listing a directory (the class entries, and names with a
// number in them, such as hwmon0, temp1_input, cpu1, policy0) in turn gets a
// tab and a line feed in the middle of its name. Fixed names would only go missing, and names of
// digits only stop being process or descriptor numbers.
TEST(HostileTree, TabsAndLineFeedsInNamesNeverReachARecord) {
  FixtureTree tree;
  tree.apply(kSmallSystem);
  const auto env = smallSystemEnvironment(tree);
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(tree.root())) {
    const std::string name = entry.path().filename().string();
    const bool numbered = name.find_first_of("0123456789") != std::string::npos;
    const bool digitsOnly = name.find_first_not_of("0123456789") == std::string::npos;
    const bool classEntry = entry.path().parent_path().parent_path().filename() == "class";
    if ((numbered && !digitsOnly) || classEntry)
      entries.push_back(fs::relative(entry.path(), tree.root()).string());
  }
  for (const std::string& entry : entries) {
    const fs::path from = tree.path(entry);
    std::string name = from.filename().string();
    name.insert(name.size() / 2, "\t\n");
    const fs::path to = from.parent_path() / name;
    fs::rename(from, to);
    checkRun(env, "--activity-reader", "renamed " + entry);
    fs::rename(to, from);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vantrel::test
