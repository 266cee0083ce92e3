// SPDX-License-Identifier: MIT
#include "util/held_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace vantrel::test {
namespace {

// Checks when a file may stay open between reads, and that a held descriptor still gives current
// text. HoldRule grants holding only after allow() and only below a kernel file system; HeldFile
// then does as the Hold value it is given says. It reads from the start each time, and lets go
// when told not to hold or when the read fails. Real /proc files serve where the kernel makes the
// text, and fixture files elsewhere.
TEST(HeldFile, OnlyProcAndSysCountAsKernelFileSystems) {
  FixtureTree tree;
  tree.write("proc/stat", "cpu 1 2 3 4\n");
  const struct {
    std::string root;
    // For /sys this depends on the machine, since a container may have no sysfs there.
    bool kernel;
  } cases[] = {
      {"/proc", true},
      {"/proc/", true},
      {"/sys", ::access("/sys/kernel", F_OK) == 0},
      {tree.path("proc"), false},
      {tree.path("missing"), false},
      {tree.path("proc/stat"), false},  // not a directory
  };
  for (const auto& c : cases) EXPECT_EQ(isKernelFileSystem(c.root), c.kernel) << c.root;
}

TEST(HeldFile, HoldsOnlyWhenAllowedAndBelowAKernelRoot) {
  FixtureTree tree;
  HoldRule notAllowed;
  EXPECT_EQ(notAllowed.choose("/proc", Hold::OneRecord), Hold::No);
  HoldRule fixture;
  fixture.allow();
  EXPECT_EQ(fixture.choose(tree.root(), Hold::OneRecord), Hold::No);
  HoldRule proc;
  proc.allow();
  EXPECT_EQ(proc.choose("/proc", Hold::ToEndOfFile), Hold::ToEndOfFile);
  EXPECT_EQ(proc.choose("/proc", Hold::OneRecord), Hold::OneRecord);
}

TEST(HeldFile, AHeldKernelFileReadsTheCurrentText) {
  // This thread's name, changed behind the held descriptor.
  char original[16] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, original, 0, 0, 0), 0);
  // thread-self leads to the calling thread, so the renaming and the reading have to happen on the
  // same one.
  const std::string path = "/proc/thread-self/comm";
  HeldFile file;
  std::string text;
  ASSERT_TRUE(file.readInto(path, text, Hold::OneRecord));
  EXPECT_TRUE(file.isOpen());
  EXPECT_EQ(text, std::string(original) + "\n");
  ::prctl(PR_SET_NAME, "held-renamed", 0, 0, 0);
  ASSERT_TRUE(file.readInto(path, text, Hold::OneRecord));
  ::prctl(PR_SET_NAME, original, 0, 0, 0);
  EXPECT_EQ(text, "held-renamed\n");
  // The new name came through the descriptor already open, not from opening the path again.
  EXPECT_FALSE(file.reopened());
  // Told not to hold, it lets go and reads the path afresh.
  ASSERT_TRUE(file.readInto(path, text, Hold::No));
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(text, std::string(original) + "\n");
}

TEST(HeldFile, TheFileOfAnEndedProcessFailsAndIsLetGo) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes its copy of the write end, or its own read would never see the end of the
  // pipe. It then waits until the parent closes the other copy.
  if (child == 0) {
    ::close(pipeFds[1]);
    char byte;
    while (::read(pipeFds[0], &byte, 1) > 0) {
    }
    // _exit skips the exit handlers and stream flushing that the child inherited from the test
    // program.
    _exit(0);
  }
  ::close(pipeFds[0]);
  const std::string path = "/proc/" + std::to_string(child) + "/stat";
  HeldFile file;
  std::vector<char> buffer;
  auto first = file.readAt(AT_FDCWD, path.c_str(), buffer, 0, Hold::OneRecord);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string(buffer.data(), *first).rfind(std::to_string(child) + " (", 0), 0u);
  EXPECT_TRUE(file.isOpen());
  ::close(pipeFds[1]);
  // Reaping matters: an ended but unreaped child keeps its /proc entry, and the read below could
  // still succeed.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(file.readAt(AT_FDCWD, path.c_str(), buffer, 0, Hold::OneRecord).has_value());
  // The held read failed, the path was tried again, and that failed too.
  EXPECT_TRUE(file.reopened());
  EXPECT_FALSE(file.isOpen());
}

TEST(HeldFile, ReadsFromTheStartAndWholeHoweverLarge) {
  // Held descriptors are read from offset 0 every time: the same file
  // rewritten in place reads as its new text, a file larger than the buffer
  // reads whole, into a buffer grown from nothing and at an offset.
  FixtureTree tree;
  const std::string path = tree.path("file");
  tree.write("file", std::string(100000, 'a') + "end\n");
  HeldFile file;
  std::vector<char> buffer;
  for (const std::size_t offset : {std::size_t{0}, std::size_t{7}}) {
    for (const Hold hold : {Hold::OneRecord, Hold::ToEndOfFile}) {
      // Opening with in and out does not truncate, so only the first nine of the 100004 bytes
      // change. The stream is a temporary and closes at the end of the statement, before the read.
      std::ofstream(path, std::ios::in | std::ios::out) << "rewritten";
      auto length = file.readAt(AT_FDCWD, path.c_str(), buffer, offset, hold);
      ASSERT_TRUE(length.has_value());
      EXPECT_EQ(*length, 100004u);
      EXPECT_EQ(std::string(buffer.data() + offset, 9), "rewritten");
      EXPECT_EQ(std::string(buffer.data() + offset + *length - 4, 4), "end\n");
      EXPECT_TRUE(file.isOpen());
    }
  }
  std::string text;
  ASSERT_TRUE(file.readInto(path, text, Hold::OneRecord));
  EXPECT_EQ(text.size(), 100004u);
}

}  // namespace
}  // namespace vantrel::test
