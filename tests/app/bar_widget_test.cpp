// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "support/harness.h"

namespace vantrel::test {
namespace {

// Runs the program with --bar-widget over small fixture trees and compares its output exactly,
// tabs and line feeds included. The helper also expects status 0 and an empty error stream, so
// input that yields no record must not count as a failure.
std::string barWidget(const std::string& description) {
  FixtureTree tree;
  tree.apply(description);
  RunResult result = run("--bar-widget", fixtureEnvironment(tree));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  return result.out;
}

// Idle is 400 + 50 = 450 and the total is the first eight numbers, 621; 9 and 10 stay out. Memory
// is (800 - 200) / 800 = 75 %.
TEST(BarWidget, WritesCpuMemoryAndLoadInOrder) {
  EXPECT_EQ(barWidget(R"(
    proc/stat: cpu  100 20 30 400 50 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8 9 10\n
    proc/meminfo: MemTotal:  800 kB\nMemFree: 1 kB\nMemAvailable:  200 kB\n
    proc/loadavg: 0.52 0.58 0.59 1/234 567\n
  )"),
            "cpu\t450\t621\nmemory\t75.00\nload\t0.52\n");
}

// Fewer than four numbers give no record. A word that is no number counts as 0 but keeps its
// place: with x fourth, idle is 0 + 5 and the total 32.
TEST(BarWidget, CpuRecordRules) {
  struct Case {
    const char* stat;
    const char* expected;
  } cases[] = {
      {"cpu 1 2 3 4\\n", "cpu\t4\t10\n"},
      {"cpu 1 2 3\\n", ""},
      {"cpu0 1 2 3 4 5 6 7 8\\n", ""},
      {"cpu 1 2 3 x 5 6 7 8\\n", "cpu\t5\t32\n"},
      {"cpu 1 2 3 4 5\\n", "cpu\t9\t15\n"},
      {"\\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(barWidget(std::string("proc/stat: ") + c.stat), c.expected) << c.stat;
  }
}

// A missing MemAvailable counts as 0, hence 100.00; one above MemTotal gives 0.00, not a negative
// share.
TEST(BarWidget, MemoryRecordRules) {
  struct Case {
    const char* meminfo;
    const char* expected;
  } cases[] = {
      {"MemTotal: 800 kB\\n", "memory\t100.00\n"},
      {"MemTotal: 800 kB\\nMemAvailable: 900 kB\\n", "memory\t0.00\n"},
      {"MemTotal: 3 kB\\nMemAvailable: 1 kB\\n", "memory\t66.67\n"},
      {"MemTotal: 0 kB\\nMemAvailable: 1 kB\\n", ""},
      {"MemAvailable: 1 kB\\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(barWidget(std::string("proc/meminfo: ") + c.meminfo), c.expected) << c.meminfo;
  }
}

TEST(BarWidget, LoadIsCopiedAsWritten) {
  EXPECT_EQ(barWidget("proc/loadavg: 12.00x 1 2\\n"), "load\t12.00x\n");
  EXPECT_EQ(barWidget("proc/loadavg:"), "");
  EXPECT_EQ(barWidget("proc/loadavg:  \\n"), "");
}

TEST(BarWidget, NothingReadableWritesNothing) {
  EXPECT_EQ(barWidget("proc/"), "");
}

TEST(BarWidget, LiveOutputIsWellFormed) {
  RunResult result = run("--bar-widget", {});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(wellFormed(result.out));
  EXPECT_EQ(lines(result.out).size(), 3u);
}

}  // namespace
}  // namespace vantrel::test
