// SPDX-License-Identifier: MIT
// Settings holding garbage: empty and blank values, bytes that are not UTF-8,
// huge strings, device files, a directory, FIFOs (with and without a writer)
// and relative paths. Every mode must finish with status 0, write nothing on
// standard error and only well-formed snapshots, and keep its memory bounded
// even when a file never ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "reliability/answers.h"
#include "reliability/fixture_system.h"
#include "support/harness.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kSettings = {
    "ZORVIK_SYSTEM_STATS_PROC_PATH",           "ZORVIK_SYSTEM_STATS_SYS_PATH",
    "ZORVIK_SYSTEM_STATS_PASSWD_PATH",         "ZORVIK_SYSTEM_STATS_ROOT_PATH",
    "ZORVIK_SYSTEM_STATS_UDEV_DATA_PATH",      "ZORVIK_SYSTEM_STATS_NVIDIA_FIXTURE_PATH",
    "ZORVIK_SYSTEM_STATS_STATFS_FIXTURE_PATH", "ZORVIK_SYSTEM_STATS_CLOCK_TICKS",
    "ZORVIK_SYSTEM_STATS_PAGE_SIZE",           "ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS",
    "ZORVIK_SYSTEM_STATS_DRM_DEVICE_PATH",
    "ZORVIK_SYSTEM_STATS_CGROUP_PATH",
    "ZORVIK_SYSTEM_STATS_NVIDIA_DEVICE_PATH",
};

struct Garbage {
  std::string name;
  std::string value;
  long memoryBoundKiB = kMemoryBoundKiB;
  bool pathLike = true;    // says something only to a path setting
  bool numberLike = true;  // says something only to a number setting
};

class EnvironmentGarbage : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.apply(kSmallSystem);
    tree_.mkdir("a directory");
    ASSERT_EQ(::mkfifo(tree_.path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(tree_.path("held fifo").c_str(), 0600), 0);
    // A writer that never writes: a blocking read of this FIFO would wait forever.
    heldWriter_ = ::open(tree_.path("held fifo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(heldWriter_, 0);
    // One line of tabs, then line feeds: the most pieces a parser can be given.
    tree_.write("separators", std::string(kSeparatorFileBytes / 2, '\t') +
                                  std::string(kSeparatorFileBytes / 2, '\n'));
    garbage_ = {
        {"empty", ""},
        {"blanks", " \t  "},
        {"not UTF-8", "\xff\xfe\x80\xc3(\xa0 \xed\xa0\x80"},
        {"100 KB of letters", std::string(100 * 1024, 'x')},
        {"100 KB path", "/" + repeated("ab/", 34 * 1024), kMemoryBoundKiB, true, false},
        {"/dev/null", "/dev/null", kMemoryBoundKiB, true, false},
        {"/dev/zero", "/dev/zero", kMemoryBoundKiB, true, false},
        {"a directory", tree_.path("a directory"), kMemoryBoundKiB, true, false},
        {"a FIFO", tree_.path("fifo"), kMemoryBoundKiB, true, false},
        {"a FIFO with a silent writer", tree_.path("held fifo"), kMemoryBoundKiB, true, false},
        {"a file of separators", tree_.path("separators"), kSeparatorBoundKiB, true, false},
        {"relative", "proc", kMemoryBoundKiB, true, false},
        {"relative missing", "no/such/place", kMemoryBoundKiB, true, false},
        {"control bytes", "\x01\x02\x1b[31m\x7f"},
        {"huge number", "99999999999999999999999999", kMemoryBoundKiB, false, true},
        {"largest 64-bit number", "18446744073709551615", kMemoryBoundKiB, false, true},
    };
  }
  void TearDown() override { ::close(heldWriter_); }

  static std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  }

  // Runs one mode and checks what every run must hold; returns the output.
  std::string runMode(const std::map<std::string, std::string>& env,
                      const std::vector<std::string>& args, const std::string& input,
                      const std::string& what) {
    ChildResult result =
        runChild(ChildOptions{args, env, tree_.root(), "", PipeSignal::Default}, input, 30s);
    EXPECT_EQ(result.status, 0) << what << " " << args[0] << " (-1: hung or ran out of memory)";
    EXPECT_EQ(result.err, "") << what << " " << args[0];
    EXPECT_TRUE(wellFormed(result.out)) << what << " " << args[0];
    EXPECT_LT(result.peakResidentKiB, bound_) << what << " " << args[0];
    return result.out;
  }

  void checkAnswers(const std::string& out, const std::vector<std::string>& kinds,
                    const std::string& what) {
    std::string rest = out;
    for (const std::string& kind : kinds) {
      const std::string closing = "snapshot-end\t" + kind + "\n";
      std::size_t at = rest.find(closing);
      ASSERT_NE(at, std::string::npos) << what << ": no answer to " << kind;
      std::string answer = rest.substr(0, at + closing.size());
      rest.erase(0, at + closing.size());
      EXPECT_EQ(answerProblem(answer, kind, true), "") << what << ": " << answer;
    }
    EXPECT_EQ(rest, "") << what;
  }

  void runReaders(const std::map<std::string, std::string>& env, const std::string& what,
                  bool powerReader) {
    std::vector<std::string> kinds = kReaderKinds;
    kinds.insert(kinds.end(), kReaderKinds.begin(), kReaderKinds.end());
    std::string requests;
    for (const std::string& kind : kinds) requests += kind + "\n";
    checkAnswers(runMode(env, {"--activity-reader"}, requests, what), kinds, what);
    if (powerReader) {
      checkAnswers(runMode(env, {"--activity-process-power-reader"}, "sample\nsample\n", what),
                   {"power", "power"}, what);
    }
  }

  void runBarWidget(const std::map<std::string, std::string>& env, const std::string& what) {
    std::string bar = runMode(env, {"--bar-widget"}, "", what);
    for (const std::string& line : lines(bar)) {
      std::string tag = fields(line)[0];
      EXPECT_TRUE(tag == "cpu" || tag == "memory" || tag == "load") << what << ": " << line;
    }
  }

  FixtureTree tree_;
  int heldWriter_ = -1;
  long bound_ = kMemoryBoundKiB;
  std::vector<Garbage> garbage_;
};

// As root the power collector takes the built-in locations whatever the
// settings say, and the bar widget reads only the proc root: both are run
// with garbage everywhere in the next test.
TEST_F(EnvironmentGarbage, EachSettingAlone) {
  for (const std::string& setting : kSettings) {
    const bool numberSetting = setting.find("_PATH") == std::string::npos;
    for (const Garbage& garbage : garbage_) {
      if (numberSetting ? !garbage.numberLike : !garbage.pathLike) continue;
      auto env = smallSystemEnvironment(tree_);
      env[setting] = garbage.value;
      bound_ = garbage.memoryBoundKiB;
      const std::string what = setting + " = " + garbage.name;
      runReaders(env, what, false);
      if (setting == "ZORVIK_SYSTEM_STATS_PROC_PATH") runBarWidget(env, what);
      if (HasFailure()) return;
    }
  }
}

TEST_F(EnvironmentGarbage, EverySettingAtOnceInEveryMode) {
  const std::vector<std::pair<std::string, std::string>> oneShots = {
      {"--activity-resources", "resources"}, {"--activity-processes", "processes"},
      {"--activity-thermals", "thermals"},   {"--activity-gpus", "gpus"},
      {"--activity-process-power", "power"}, {"--activity-storage", "storage"},
      {"--activity-system", "system"},
      {"--activity-sensors", "sensors"}};
  // A one-shot answers as a reader's first request does, which every value
  // below gets; the one-shot modes themselves run for a few telling values.
  const std::set<std::string> oneShotValues = {
      "empty", "not UTF-8", "/dev/zero", "a FIFO with a silent writer", "a file of separators"};
  for (const Garbage& garbage : garbage_) {
    std::map<std::string, std::string> env;
    for (const std::string& setting : kSettings) env[setting] = garbage.value;
    bound_ = garbage.memoryBoundKiB;
    const std::string what = "every setting = " + garbage.name;
    for (const auto& [option, kind] : oneShots) {
      if (oneShotValues.count(garbage.name) == 0) break;
      std::string out = runMode(env, {option}, "", what);
      EXPECT_EQ(answerProblem(out, kind, false), "") << what << " " << option << ":\n" << out;
    }
    runReaders(env, what, true);
    runBarWidget(env, what);
    EXPECT_EQ(runMode(env, {"--version"}, "", what), "vantrel " VANTREL_VERSION "\n") << what;
    if (HasFailure()) return;
  }
}

TEST_F(EnvironmentGarbage, RelativePathsReadTheSameAsAbsoluteOnes) {
  auto absolute = smallSystemEnvironment(tree_);
  std::map<std::string, std::string> relative = absolute;
  for (auto& [name, value] : relative) {
    if (value == tree_.root()) {
      value = ".";
    } else if (value.rfind(tree_.root() + "/", 0) == 0) {
      value = value.substr(tree_.root().size() + 1);
    }
  }
  std::string requests;
  for (const std::string& kind : kReaderKinds) requests += kind + "\n";
  std::string fromAbsolute = runMode(absolute, {"--activity-reader"}, requests, "absolute");
  std::string fromRelative = runMode(relative, {"--activity-reader"}, requests, "relative");
  EXPECT_EQ(fromRelative, fromAbsolute);
  EXPECT_EQ(runMode(relative, {"--bar-widget"}, "", "relative"),
            runMode(absolute, {"--bar-widget"}, "", "absolute"));
}

}  // namespace
}  // namespace vantrel::test
