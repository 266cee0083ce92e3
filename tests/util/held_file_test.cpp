// SPDX-License-Identifier: MIT
#include "util/held_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/harness.h"

namespace vantrel::test {
namespace {

TEST(HeldFile, OnlyProcSysAndCgroup2CountAsKernelFileSystems) {
  FixtureTree tree;
  tree.write("proc/stat", "cpu 1 2 3 4\n");
  const struct {
    std::string root;
    bool kernel;
  } cases[] = {
      {"/proc", true},
      {"/proc/", true},
      {"/sys", ::access("/sys/kernel", F_OK) == 0},
      {"/sys/fs/cgroup", ::access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0},
      {tree.path("proc"), false},
      {tree.path("missing"), false},
      {tree.path("proc/stat"), false},  // not a directory
  };
  for (const auto& c : cases) EXPECT_EQ(isKernelFileSystem(c.root), c.kernel) << c.root;
}

TEST(HeldFile, HoldsOnlyBelowARootThatHoldsAndGivesItsPlaceBack) {
  DescriptorBudget budget;
  EXPECT_FALSE(HeldRoot().holds());
  EXPECT_FALSE(HeldRoot(false, budget).holds());
  EXPECT_FALSE(HeldRoot::of(FixtureTree().root(), budget).holds());
  EXPECT_TRUE(HeldRoot::of("/proc", budget).holds());
  const HeldRoot proc(true, budget);
  std::string text;
  {
    HeldFile file;
    ASSERT_TRUE(file.readInto(HeldRoot(), "/proc/self/stat", text));
    EXPECT_FALSE(file.isOpen());
    ASSERT_TRUE(file.readInto(proc, "/proc/self/stat", text));
    EXPECT_TRUE(file.isOpen());
    EXPECT_EQ(budget.held(), 1u);
    HeldFile moved = std::move(file);
    EXPECT_EQ(budget.held(), 1u);
    // Read below a root that holds nothing, it lets go.
    ASSERT_TRUE(moved.readInto(HeldRoot(), "/proc/self/stat", text));
    EXPECT_FALSE(moved.isOpen());
    EXPECT_EQ(budget.held(), 0u);
    ASSERT_TRUE(moved.readInto(proc, "/proc/self/stat", text));
    EXPECT_EQ(budget.held(), 1u);
  }
  EXPECT_EQ(budget.held(), 0u);
}

TEST(HeldFile, AHeldKernelFileReadsTheCurrentText) {
  // This thread's name, changed behind the held descriptor.
  char original[16] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, original, 0, 0, 0), 0);
  const std::string path = "/proc/thread-self/comm";
  DescriptorBudget budget;
  const HeldRoot proc(true, budget);
  HeldFile file;
  std::string text;
  ASSERT_TRUE(file.readInto(proc, path, text));
  EXPECT_TRUE(file.isOpen());
  EXPECT_EQ(text, std::string(original) + "\n");
  ::prctl(PR_SET_NAME, "held-renamed", 0, 0, 0);
  ASSERT_TRUE(file.readInto(proc, path, text));
  ::prctl(PR_SET_NAME, original, 0, 0, 0);
  EXPECT_EQ(text, "held-renamed\n");
  EXPECT_FALSE(file.reopened());
}

TEST(HeldFile, TheFileOfAnEndedProcessFailsAndIsLetGo) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[1]);
    char byte;
    while (::read(pipeFds[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  ::close(pipeFds[0]);
  const std::string path = "/proc/" + std::to_string(child) + "/stat";
  DescriptorBudget budget;
  const HeldRoot proc(true, budget);
  HeldFile file(ReadEnd::FirstShortRead, HeldShare::Item);
  std::vector<char> buffer;
  auto first = file.readAt(proc, AT_FDCWD, path.c_str(), buffer, 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string(buffer.data(), *first).rfind(std::to_string(child) + " (", 0), 0u);
  EXPECT_TRUE(file.isOpen());
  ::close(pipeFds[1]);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(file.readAt(proc, AT_FDCWD, path.c_str(), buffer, 0).has_value());
  EXPECT_TRUE(file.reopened());
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(budget.held(), 0u);
}

TEST(HeldFile, ReadsFromTheStartAndWholeHoweverLarge) {
  // Held descriptors are read from offset 0 every time: the same file
  // rewritten in place reads as its new text, a file larger than the buffer
  // reads whole, into a buffer grown from nothing and at an offset.
  FixtureTree tree;
  const std::string path = tree.path("file");
  tree.write("file", std::string(100000, 'a') + "end\n");
  DescriptorBudget budget;
  const HeldRoot root(true, budget);
  for (const ReadEnd end : {ReadEnd::FirstShortRead, ReadEnd::EndOfFile}) {
    HeldFile file(end);
    std::vector<char> buffer;
    for (const std::size_t offset : {std::size_t{0}, std::size_t{7}}) {
      std::ofstream(path, std::ios::in | std::ios::out) << "rewritten";
      auto length = file.readAt(root, AT_FDCWD, path.c_str(), buffer, offset);
      ASSERT_TRUE(length.has_value());
      EXPECT_EQ(*length, 100004u);
      EXPECT_EQ(std::string(buffer.data() + offset, 9), "rewritten");
      EXPECT_EQ(std::string(buffer.data() + offset + *length - 4, 4), "end\n");
      EXPECT_TRUE(file.isOpen());
    }
    std::string text;
    ASSERT_TRUE(file.readInto(root, path, text));
    EXPECT_EQ(text.size(), 100004u);
  }
}

TEST(HeldFile, ADevicePathThatNamesAnotherFileNowIsReadAfresh) {
  // Two names swapped behind held descriptors: a file held through a
  // device's name follows the name; a fixed one keeps what it holds.
  FixtureTree tree;
  tree.write("a", "first\n");
  tree.write("b", "second\n");
  DescriptorBudget budget;
  const HeldRoot root(true, budget);
  HeldFile device(ReadEnd::FirstShortRead, HeldShare::Kind, HeldPath::Device);
  HeldFile fixed;
  std::string text;
  ASSERT_TRUE(device.readInto(root, tree.path("a"), text));
  ASSERT_TRUE(fixed.readInto(root, tree.path("a"), text));
  ASSERT_TRUE(device.readInto(root, tree.path("a"), text));
  EXPECT_FALSE(device.reopened());
  ASSERT_EQ(std::rename(tree.path("a").c_str(), tree.path("c").c_str()), 0);
  ASSERT_EQ(std::rename(tree.path("b").c_str(), tree.path("a").c_str()), 0);
  ASSERT_TRUE(device.readInto(root, tree.path("a"), text));
  EXPECT_EQ(text, "second\n");
  EXPECT_TRUE(device.reopened());
  EXPECT_TRUE(device.isOpen());
  ASSERT_TRUE(device.readInto(root, tree.path("a"), text));
  EXPECT_FALSE(device.reopened());
  ASSERT_TRUE(fixed.readInto(root, tree.path("a"), text));
  EXPECT_EQ(text, "first\n");
  // A name that names nothing now: the read fails and nothing stays held.
  tree.remove("a");
  EXPECT_FALSE(device.readInto(root, tree.path("a"), text));
  EXPECT_FALSE(device.isOpen());
  EXPECT_EQ(budget.held(), 1u);
}

TEST(DescriptorBudget, TheCapCoversEveryFileAndItemsAreHeldFirstComeFirstServed) {
  // A cap of 16: items stop at 14 (an eighth is kept for the files every
  // request reads), the kind's own files at 16; every read still answers.
  FixtureTree tree;
  tree.write("file", "text\n");
  const std::string path = tree.path("file");
  DescriptorBudget budget(16);
  const HeldRoot root(true, budget);
  std::string text;
  std::vector<HeldFile> items;
  for (int i = 0; i < 20; ++i) {
    items.emplace_back(ReadEnd::FirstShortRead, HeldShare::Item);
    ASSERT_TRUE(items.back().readInto(root, path, text));
    EXPECT_EQ(items.back().isOpen(), i < 14) << i;
  }
  std::vector<HeldFile> kinds(3);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    ASSERT_TRUE(kinds[i].readInto(root, path, text));
    EXPECT_EQ(kinds[i].isOpen(), i < 2) << i;
  }
  EXPECT_EQ(budget.held(), 16u);
  // Two items let go: the next asker of either share takes the place, and
  // an item refused before is not held at its next read while the kind's
  // files fill the cap.
  items[0].close();
  items[1].close();
  ASSERT_TRUE(kinds[2].readInto(root, path, text));
  EXPECT_TRUE(kinds[2].isOpen());
  ASSERT_TRUE(items[19].readInto(root, path, text));
  EXPECT_FALSE(items[19].isOpen());
  kinds[0].close();
  kinds[1].close();
  ASSERT_TRUE(items[19].readInto(root, path, text));
  EXPECT_TRUE(items[19].isOpen());
  ASSERT_TRUE(items[15].readInto(root, path, text));
  EXPECT_FALSE(items[15].isOpen());
  EXPECT_EQ(budget.held(), 14u);
}

// Runs check in a child process under the given descriptor limits: they
// are the whole process's.
std::string underLimits(rlim_t soft, rlim_t hard, const std::function<std::string()>& check) {
  return inChildProcess([&]() -> std::string {
    const rlimit limits{soft, hard};
    return ::setrlimit(RLIMIT_NOFILE, &limits) == 0 ? check() : "cannot set the limits";
  });
}

rlim_t softLimit() {
  rlimit limits{};
  ::getrlimit(RLIMIT_NOFILE, &limits);
  return limits.rlim_cur;
}

int lowestFreeDescriptor() {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

TEST(DescriptorBudget, HeldDescriptorsMoveFrom1024UpWhereTheHardLimitAllows) {
  // Each case holds 40 files under a soft limit of 64 and the case's hard
  // limit, and lists where they were held: moved to the lowest free numbers
  // from 1024 up (close-on-exec, the original closed), or below 1024 where
  // they were opened, 32 kept free above them.
  const struct {
    rlim_t hard;
    int high;  // files moved above 1024, the rest below
  } cases[] = {{4096, 40}, {1026, 2}, {256, 0}, {64, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hard);
    const std::string result = underLimits(64, c.hard, [&]() -> std::string {
      FixtureTree tree;
      tree.write("file", "text\n");
      const std::string path = tree.path("file");
      DescriptorBudget budget;
      const HeldRoot root(true, budget);
      const int firstFree = lowestFreeDescriptor();
      std::string text;
      std::string problems;
      auto files = std::make_unique<HeldFile[]>(40);
      int high = 0;
      int held = 0;
      for (int i = 0; i < 40; ++i) {
        if (!files[i].readInto(root, path, text) || text != "text\n") problems += "a read failed; ";
        const int fd = files[i].descriptor();
        if (fd < 0) continue;
        ++held;
        if (fd >= 1024) {
          if (fd != 1024 + high) problems += "moved to " + std::to_string(fd) + "; ";
          ++high;
        }
        if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) problems += "not close-on-exec; ";
        if (fd < 1024 && static_cast<rlim_t>(fd) + 33 > softLimit()) problems += "no spare; ";
      }
      if (high != c.high) problems += std::to_string(high) + " moved high; ";
      // Only what the hard limit forbids goes unheld: at 64, every free
      // number up to 31 holds a file.
      if (c.hard == 64 ? held == 40 || lowestFreeDescriptor() < 32 : held != 40)
        problems += std::to_string(held) + " held; ";
      if (c.hard == 4096 && lowestFreeDescriptor() != firstFree) problems += "original kept; ";
      // The soft limit grows in steps of 64, as far as the highest held
      // file needs and at most one step beyond.
      const auto soft = static_cast<long>(softLimit());
      const long lastNeeded = firstFree + 39 + 33;
      if ((c.hard == 4096 && soft != 1024 + 1 + 64) || (c.hard == 1026 && soft != 1026) ||
          (c.hard == 256 && (soft < lastNeeded || soft > lastNeeded + 64)) ||
          (c.hard == 64 && soft != 64))
        problems += "soft " + std::to_string(soft);
      if (c.hard == 4096) {
        // A place freed from 1024 up is taken again first.
        files[5].close();
        HeldFile next;
        if (!next.readInto(root, path, text) || next.descriptor() != 1029)
          problems += "freed place not taken: " + std::to_string(next.descriptor());
      }
      return problems;
    });
    EXPECT_EQ(result, "");
  }
}

}  // namespace
}  // namespace vantrel::test
