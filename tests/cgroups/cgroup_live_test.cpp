// SPDX-License-Identifier: MIT
// The cgroups snapshot of a reader on the machine's own unified hierarchy:
// a group that a busy process is moved into gains CPU time while its idle
// sibling does not, and a group that is removed leaves the next answer and
// the reader's descriptors. Needs root and a writable unified hierarchy.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cgroups/cgroup_parsers.h"
#include "support/harness.h"
#include "util/files.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// The cpu-usage field of a group's record in an answer, if it has one.
std::optional<std::uint64_t> cpuUsage(const std::string& answer, const std::string& path) {
  for (const std::string& line : lines(answer)) {
    const std::vector<std::string> parts = fields(line);
    if (parts.size() > 3 && parts[0] == "cgroup" && parts[1] == path) {
      return parseUnsigned(parts[3]);
    }
  }
  return std::nullopt;
}

// The targets of the reader's descriptors that lie below directory.
std::size_t descriptorsBelow(pid_t pid, const std::string& directory) {
  std::size_t count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind(directory + "/", 0) == 0) ++count;
  }
  return count;
}

// Groups made for one test below the hierarchy's root, with a child that
// spins, removed again (after the child) at the end, whatever happened.
class TestGroups {
 public:
  explicit TestGroups(std::string base) : base_(std::move(base)) {}
  // The groups a test made (one level below the base), then the base.
  ~TestGroups() {
    stopSpinner();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(base_, error)) {
      if (entry.is_directory(error)) removeGroup(entry.path().string());
    }
    removeGroup(base_);
  }
  const std::string& base() const { return base_; }

  bool startSpinner() {
    spinner_ = ::fork();
    if (spinner_ == 0) {
      volatile unsigned long spins = 0;
      for (;;) spins = spins + 1;
    }
    return spinner_ > 0;
  }
  pid_t spinner() const { return spinner_; }
  void stopSpinner() {
    if (spinner_ <= 0) return;
    ::kill(spinner_, SIGKILL);
    ::waitpid(spinner_, nullptr, 0);
    spinner_ = -1;
  }
  // rmdir fails with EBUSY for a moment after the last task of a group has
  // been reaped.
  static bool removeGroup(const std::string& path) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
      if (errno != EBUSY) return false;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::string base_;
  pid_t spinner_ = -1;
};

// A group of the test's own below the machine's unified hierarchy, or the
// test skipped with the reason.
class CgroupLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "creating control groups needs root";
    const std::optional<std::string> mounts = readFile("/proc/mounts");
    const std::optional<std::string> root = firstCgroup2Mount(mounts.value_or(""));
    if (!root) GTEST_SKIP() << "no unified control-group hierarchy is mounted";
    groups_ = std::make_unique<TestGroups>(*root + "/vantrel-test-" + std::to_string(::getpid()));
    if (::mkdir(groups_->base().c_str(), 0755) != 0) {
      const int error = errno;
      groups_.reset();
      GTEST_SKIP() << "the unified hierarchy at " << *root
                   << " is not writable: " << std::strerror(error);
    }
  }
  std::unique_ptr<TestGroups> groups_;
};

TEST_F(CgroupLive, ABusyGroupGainsCpuTimeAndARemovedGroupIsLetGo) {
  TestGroups& groups = *groups_;
  ASSERT_EQ(::mkdir((groups.base() + "/busy").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir((groups.base() + "/idle").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_TRUE(groups.startSpinner());
  {
    const int procs = ::open((groups.base() + "/busy/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(procs, 0) << std::strerror(errno);
    const std::string pid = std::to_string(groups.spinner());
    const bool moved = ::write(procs, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    const int error = errno;
    ::close(procs);
    if (!moved) GTEST_SKIP() << "a process cannot be moved into a new group: " << strerror(error);
  }

  ChildProcess reader(ChildOptions{{"--activity-reader"},
                                   {{"ZORVIK_SYSTEM_STATS_CGROUP_PATH", groups.base()}},
                                   "",
                                   "",
                                   PipeSignal::Default});
  auto answer = [&] {
    EXPECT_TRUE(reader.send("cgroups\n"));
    return reader.readAnswer("cgroups", 10s).value_or("");
  };
  const std::string first = answer();
  const std::optional<std::uint64_t> busyBefore = cpuUsage(first, "/busy");
  const std::optional<std::uint64_t> idleBefore = cpuUsage(first, "/idle");
  ASSERT_TRUE(busyBefore && idleBefore) << first;
  std::string later;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::this_thread::sleep_for(10ms);
    later = answer();
    if (cpuUsage(later, "/busy").value_or(0) > *busyBefore) break;
  }
  EXPECT_GT(cpuUsage(later, "/busy").value_or(0), *busyBefore) << first << later;
  EXPECT_EQ(cpuUsage(later, "/idle"), idleBefore) << later;
  EXPECT_GT(descriptorsBelow(reader.pid(), groups.base() + "/busy"), 0u);

  groups.stopSpinner();
  ASSERT_TRUE(TestGroups::removeGroup(groups.base() + "/busy")) << std::strerror(errno);
  const std::string after = answer();
  EXPECT_EQ(cpuUsage(after, "/busy"), std::nullopt) << after;
  EXPECT_EQ(cpuUsage(after, "/idle"), idleBefore) << after;
  EXPECT_EQ(descriptorsBelow(reader.pid(), groups.base() + "/busy"), 0u);
  EXPECT_GT(descriptorsBelow(reader.pid(), groups.base() + "/idle"), 0u);
  reader.closeInput();
}

// Groups made and removed as fast as the kernel allows while a reader
// answers: a group that goes while it is read must be left out whole, so
// every record of one has its events and CPU time (no -1 where a group that
// exists always has a file) and every line its fields.
TEST_F(CgroupLive, GroupsThatGoWhileTheyAreReadAreLeftOutWhole) {
  TestGroups& groups = *groups_;
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (unsigned n = 0; !stop && n < 200000; ++n) {
      const std::string group = groups.base() + "/g" + std::to_string(n % 32);
      if (::mkdir(group.c_str(), 0755) != 0) ::rmdir(group.c_str());
    }
  });
  ChildProcess reader(ChildOptions{{"--activity-reader"},
                                   {{"ZORVIK_SYSTEM_STATS_CGROUP_PATH", groups.base()}},
                                   "",
                                   "",
                                   PipeSignal::Default});
  std::size_t seen = 0;
  for (int request = 0; request < 300 && !HasFailure(); ++request) {
    ASSERT_TRUE(reader.send("cgroups\n"));
    const std::string answer = reader.readAnswer("cgroups", 10s).value_or("");
    ASSERT_TRUE(wellFormed(answer)) << answer;
    for (const std::string& line : lines(answer)) {
      const std::vector<std::string> parts = fields(line);
      if (parts[0] == "cgroup-pressure") {
        EXPECT_EQ(parts.size(), 8u) << line;
      }
      if (parts[0] != "cgroup") continue;
      ASSERT_EQ(parts.size(), 16u) << line;
      if (parts[1] == "/") continue;
      ++seen;
      EXPECT_TRUE(parts[2] == "0" || parts[2] == "1") << line;
      EXPECT_TRUE(parseUnsigned(parts[3]).has_value()) << line;
    }
  }
  stop = true;
  churn.join();
  EXPECT_GT(seen, 0u);
  reader.closeInput();
}

}  // namespace
}  // namespace vantrel::test
