// SPDX-License-Identifier: MIT
// The texts of a control group's files, and the mounts file that says where
// the unified hierarchy is.

#include "cgroups/cgroup_parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::test {
namespace {

TEST(CgroupParsers, TheFirstCgroup2MountWithItsEscapesUndone) {
  const struct {
    const char* mounts;
    std::optional<std::string> expected;
  } cases[] = {
      // Unified: the hierarchy at /sys/fs/cgroup.
      {"sysfs /sys sysfs rw 0 0\ncgroup2 /sys/fs/cgroup cgroup2 rw,nsdelegate 0 0\n",
       "/sys/fs/cgroup"},
      // Hybrid: version 1 hierarchies first, the unified one below them.
      {"tmpfs /sys/fs/cgroup tmpfs rw 0 0\ncgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\n"
       "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\nnone /other cgroup2 rw 0 0\n",
       "/sys/fs/cgroup/unified"},
      {"none /a\\040b\\011c\\012d\\134e cgroup2 rw 0 0\n", "/a b\tc\nd\\e"},
      // Only whole escapes are undone.
      {"none /x\\04 cgroup2 rw 0 0\n", "/x\\04"},
      {"none /x\\999 cgroup2 rw 0 0\n", "/x\\999"},
      {"cgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\n", std::nullopt},
      {"cgroup2 /sys/fs/cgroup\n", std::nullopt},
      {"/sys/fs/cgroup cgroup2\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(firstCgroup2Mount(c.mounts), c.expected) << c.mounts;
}

TEST(CgroupParsers, EventsAndCounters) {
  EXPECT_EQ(parsePopulated("populated 1\nfrozen 0\n"), 1u);
  EXPECT_EQ(parsePopulated("frozen 1\npopulated 0\n"), 0u);
  EXPECT_EQ(parsePopulated("populated 2\n"), std::nullopt);
  EXPECT_EQ(parsePopulated("populated\n"), std::nullopt);
  EXPECT_EQ(parsePopulated("frozen 0\n"), std::nullopt);
  EXPECT_EQ(parseCounter("123456789\n"), 123456789u);
  EXPECT_EQ(parseCounter(" 0 \n"), 0u);
  EXPECT_EQ(parseCounter("max\n"), std::nullopt);
  EXPECT_EQ(parseCounter("1 2\n"), std::nullopt);
  EXPECT_EQ(parseCounter(""), std::nullopt);
}

TEST(CgroupParsers, CpuStatWithAndWithoutTheCpuController) {
  const CpuStat bare =
      parseCpuStat("usage_usec 300\nuser_usec 200\nsystem_usec 100\nnice_usec 0\n");
  EXPECT_EQ(bare.usage, 300u);
  EXPECT_EQ(bare.user, 200u);
  EXPECT_EQ(bare.system, 100u);
  EXPECT_EQ(bare.throttledCount, std::nullopt);
  EXPECT_EQ(bare.throttledTime, std::nullopt);
  const CpuStat limited = parseCpuStat(
      "usage_usec 9\nuser_usec 5\nsystem_usec 4\nnr_periods 80\nnr_throttled 7\n"
      "throttled_usec 6000\nnr_bursts 0\nburst_usec 0\n");
  EXPECT_EQ(limited.throttledCount, 7u);
  EXPECT_EQ(limited.throttledTime, 6000u);
  const CpuStat broken = parseCpuStat("usage_usec x\nuser_usec 1 2\nsystem_usec\n");
  EXPECT_EQ(broken.usage, std::nullopt);
  EXPECT_EQ(broken.user, std::nullopt);
  EXPECT_EQ(broken.system, std::nullopt);
}

TEST(CgroupParsers, IoStatSumsTheCountedDisksByKey) {
  const std::vector<std::string> counted = {"259:0", "8:0"};  // sorted byte-wise
  // A disk, a device-mapper volume on it (253:0, not counted again), a second
  // disk with a key order and keys of its own, a line that is cut short.
  const std::string text =
      "8:0 rbytes=1000 wbytes=2000 rios=10 wios=20 dbytes=0 dios=0\n"
      "253:0 rbytes=1000 wbytes=2000 rios=10 wios=20 dbytes=0 dios=0\n"
      "259:0 wios=2 rios=1 wbytes=200 rbytes=100 cost.usage=5\n"
      "8:0 rbytes=x wbytes\n";
  const IoTotals totals = parseIoStat(text, counted);
  EXPECT_EQ(totals.readBytes, 1100u);
  EXPECT_EQ(totals.writeBytes, 2200u);
  EXPECT_EQ(totals.reads, 11u);
  EXPECT_EQ(totals.writes, 22u);
  const IoTotals huge = parseIoStat("8:0 rbytes=18446744073709551615\n259:0 rbytes=5\n", counted);
  EXPECT_EQ(huge.readBytes, 18446744073709551615u);
  EXPECT_EQ(parseIoStat(text, {}).readBytes, 0u);
  EXPECT_EQ(parseIoStat("", counted).writes, 0u);
}

}  // namespace
}  // namespace vantrel::test
