// SPDX-License-Identifier: MIT
// The cgroups snapshot end to end on fixture hierarchies: the order of the
// groups, what a group without a controller (or the root) writes, the disks
// whose I/O counts, groups that go while they are read, names that would
// break a record, and where the hierarchy is found.

#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"

namespace vantrel::test {
namespace {

// Runs the program on a fixture tree that stands in for the proc, sys and control-group file
// systems, and compares its tab-separated output with records built by the helpers below. SetUp
// lays out the machine and its disks and derives the environment from the tree; a test then adds
// the groups it needs. Tests that call snapshot() start a new process for each answer, while the
// reader test keeps one process running as the tree changes under it. Since uptime is a fixture
// too, the sample time is fixed and whole outputs can be compared.
const std::string kHead = "schema\tactivity-cgroups\t1\nsample\t100.25\n";

// Only 8:0 and 259:0 end up in the I/O totals. sda1 is marked as a partition, dm-0 has no device
// entry, and loop0 is left out although it has the same device/uevent file as the disks.
constexpr const char* kMachine = R"(
  proc/uptime: 100.25 180.00\n
  sys/class/block/sda/dev: 8:0\n
  sys/class/block/sda/device/uevent:
  sys/class/block/nvme0n1/dev: 259:0\n
  sys/class/block/nvme0n1/device/uevent:
  sys/class/block/sda1/dev: 8:1\n
  sys/class/block/sda1/partition: 1\n
  sys/class/block/sda1/device/uevent:
  sys/class/block/dm-0/dev: 253:0\n
  sys/class/block/loop0/dev: 7:0\n
  sys/class/block/loop0/device/uevent:
)";

// The root has cpu.stat and pressure only; system.slice has every controller;
// its cron.service has none (cpu.stat without throttling, no memory, pids or
// io files); gone.slice cannot have its cpu.stat read, as a group removed
// while it is read: it is left out with its child. A link and files beside
// the groups are not groups.
constexpr const char* kHierarchy = R"(
  cgroup/cgroup.procs: 1\n
  cgroup/cgroup.subtree_control: cpu memory io pids\n
  cgroup/cpu.stat: usage_usec 9000\nuser_usec 6000\nsystem_usec 3000\nnice_usec 0\n
  cgroup/cpu.pressure: some avg10=1.50 avg60=0.75 avg300=0.20 total=123456\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n
  cgroup/io.pressure: some avg10=0.01 avg60=0.02 avg300=0.03 total=44\nfull avg10=0.00 avg60=0.01 avg300=0.02 total=33\n
  cgroup/system.slice/cgroup.events: populated 1\nfrozen 0\n
  cgroup/system.slice/cpu.stat: usage_usec 5000\nuser_usec 4000\nsystem_usec 1000\nnr_periods 10\nnr_throttled 3\nthrottled_usec 40\n
  cgroup/system.slice/memory.current: 4096\n
  cgroup/system.slice/memory.peak: 8192\n
  cgroup/system.slice/memory.swap.current: 0\n
  cgroup/system.slice/pids.current: 7\n
  cgroup/system.slice/io.stat: 8:0 rbytes=1000 wbytes=2000 rios=1 wios=2 dbytes=0 dios=0\n253:0 rbytes=1000 wbytes=2000 rios=1 wios=2 dbytes=0 dios=0\n259:0 rbytes=10 wbytes=20 rios=3 wios=4 dbytes=0 dios=0\n7:0 rbytes=99 wbytes=99 rios=99 wios=99\n
  cgroup/system.slice/cpu.pressure: some avg10=0.10 avg60=0.20 avg300=0.30 total=400\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=5\n
  cgroup/system.slice/memory.pressure: some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n
  cgroup/system.slice/io.pressure: some avg10=2.00 avg60=1.00 avg300=0.50 total=900\nfull avg10=1.00 avg60=0.50 avg300=0.25 total=800\n
  cgroup/system.slice/irq.pressure: full avg10=0.00 avg60=0.00 avg300=0.00 total=12\n
  cgroup/system.slice/cron.service/cgroup.events: populated 0\nfrozen 0\n
  cgroup/system.slice/cron.service/cpu.stat: usage_usec 30\nuser_usec 20\nsystem_usec 10\n
  cgroup/system.slice/a-b.service/cgroup.events: populated 1\n
  cgroup/system.slice/a-b.service/cpu.stat: usage_usec 1\nuser_usec 1\nsystem_usec 0\n
  cgroup/system.slice/a-b.service/io.stat:
  cgroup/gone.slice/cgroup.events: populated 1\n
  cgroup/gone.slice/memory.current: 1\n
  cgroup/gone.slice/cpu.stat/
  cgroup/gone.slice/child/cpu.stat: usage_usec 1\nuser_usec 1\nsystem_usec 0\n
  cgroup/B.slice/cpu.stat: usage_usec 2\nuser_usec 1\nsystem_usec 1\n
  cgroup/link.slice -> system.slice
)";

// The values are fourteen fields: populated, CPU usage, user and system time, throttle count and
// time, memory current, peak and swap, pids, then bytes read and written and the counts of reads
// and writes. A value that could not be had is -1.
std::string group(const std::string& path, const std::string& values) {
  return "cgroup\t" + path + "\t" + values + "\n";
}

// The values are the resource, some or full, the three averages as the kernel's text gives them,
// and the total.
std::string pressure(const std::string& path, const std::string& values) {
  return "cgroup-pressure\t" + path + "\t" + values + "\n";
}

class CgroupSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.apply(kMachine);
    env = fixtureEnvironment(tree);
  }
  // Passes env as it stands at the time of the call, so a test can change a variable between two
  // snapshots.
  std::string snapshot() { return run("--activity-cgroups", env).out; }

  FixtureTree tree;
  std::map<std::string, std::string> env;
};

TEST_F(CgroupSnapshot, GroupsDepthFirstInByteOrderWithTheirPressure) {
  tree.apply(kHierarchy);
  // A tab and a line feed in a name become spaces.
  tree.write("cgroup/odd\tname\n/cpu.stat", "usage_usec 3\nuser_usec 2\nsystem_usec 1\n");
  // The ten fields after the CPU times, for a group with no throttling, memory, pids or I/O files.
  const std::string none = "-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1";
  EXPECT_EQ(
      snapshot(),
      kHead + group("/", "-1\t9000\t6000\t3000\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1") +
          pressure("/", "cpu\tsome\t1.50\t0.75\t0.20\t123456") +
          pressure("/", "cpu\tfull\t0.00\t0.00\t0.00\t0") +
          pressure("/", "io\tsome\t0.01\t0.02\t0.03\t44") +
          pressure("/", "io\tfull\t0.00\t0.01\t0.02\t33") +
          group("/B.slice", "-1\t2\t1\t1\t" + none) + group("/odd name ", "-1\t3\t2\t1\t" + none) +
          group("/system.slice", "1\t5000\t4000\t1000\t3\t40\t4096\t8192\t0\t7\t1010\t2020\t4\t6") +
          pressure("/system.slice", "cpu\tsome\t0.10\t0.20\t0.30\t400") +
          pressure("/system.slice", "cpu\tfull\t0.00\t0.00\t0.00\t5") +
          pressure("/system.slice", "memory\tsome\t0.00\t0.00\t0.00\t0") +
          pressure("/system.slice", "memory\tfull\t0.00\t0.00\t0.00\t0") +
          pressure("/system.slice", "io\tsome\t2.00\t1.00\t0.50\t900") +
          pressure("/system.slice", "io\tfull\t1.00\t0.50\t0.25\t800") +
          pressure("/system.slice", "irq\tfull\t0.00\t0.00\t0.00\t12") +
          group("/system.slice/a-b.service", "1\t1\t1\t0\t-1\t-1\t-1\t-1\t-1\t-1\t0\t0\t0\t0") +
          group("/system.slice/cron.service",
                "0\t30\t20\t10\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1"));
}

// The same reader process answers both requests, so anything it keeps from the first answer must
// not hide a group that has gone, a new one or a changed counter.
TEST_F(CgroupSnapshot, AReaderSeesGroupsComeAndGo) {
  tree.apply(kHierarchy);
  ReaderSession reader({"--activity-reader"}, env);
  const std::string first = reader.request("cgroups", "cgroups");
  const std::string cron =
      group("/system.slice/cron.service", "0\t30\t20\t10\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1");
  // Proves that the group was there at first; without this, its absence from the second answer
  // would say nothing.
  EXPECT_NE(first.find(cron), std::string::npos)
      << first;
  tree.remove("cgroup/system.slice/cron.service");
  tree.write("cgroup/user.slice/cpu.stat", "usage_usec 8\nuser_usec 4\nsystem_usec 4\n");
  // The new text has no throttling lines, so both throttle fields must turn to -1 instead of
  // keeping the earlier 3 and 40, while the untouched memory.current still reads 4096.
  tree.write("cgroup/system.slice/cpu.stat", "usage_usec 6000\nuser_usec 4800\nsystem_usec 1200\n");
  const std::string second = reader.request("cgroups", "cgroups");
  EXPECT_EQ(second.find("cron.service"), std::string::npos) << second;
  EXPECT_NE(second.find("\ncgroup\t/system.slice\t1\t6000\t4800\t1200\t-1\t-1\t4096\t"),
            std::string::npos)
      << second;
  EXPECT_NE(second.find("\ncgroup\t/user.slice\t-1\t8\t4\t4\t"), std::string::npos) << second;
  // The closing line is 21 characters long with its tab and line feed, so this checks that the
  // answer ends with it.
  EXPECT_EQ(second.substr(second.size() - 21), "snapshot-end\tcgroups\n");
}

TEST_F(CgroupSnapshot, TheHierarchyIsTheFirstCgroup2MountUnlessSet) {
  // Without this variable the program has to look for the hierarchy in the tree's proc/mounts.
  env.erase("ZORVIK_SYSTEM_STATS_CGROUP_PATH");
  tree.write("cg root/cpu.stat", "usage_usec 5\nuser_usec 3\nsystem_usec 2\n");
  tree.write("cg root/app.slice/cpu.stat", "usage_usec 1\nuser_usec 1\nsystem_usec 0\n");
  tree.write("elsewhere/cpu.stat", "usage_usec 7\nuser_usec 7\nsystem_usec 0\n");
  std::string escaped = tree.path("cg root");
  // The mounts file separates its fields by spaces and writes a space within a path as \040;
  // unescaped, the path would be cut at "cg".
  escaped.replace(escaped.find(' '), 1, "\\040");
  const std::string found =
      kHead + group("/", "-1\t5\t3\t2\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1") +
      group("/app.slice", "-1\t1\t1\t0\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1");
  // The first case lists a version 1 mount, then the wanted hierarchy, then a second cgroup2
  // mount. A usage of 7 in the answer would show that the second one was taken.
  const struct {
    std::string mounts;
    std::string expected;
  } cases[] = {
      {"cgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\ncgroup2 " + escaped +
           " cgroup2 rw 0 0\ncgroup2 " + tree.path("elsewhere") + " cgroup2 rw 0 0\n",
       found},
      {"cgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\n", kHead},
      {"", kHead},
  };
  for (const auto& c : cases) {
    tree.write("proc/mounts", c.mounts);
    EXPECT_EQ(snapshot(), c.expected) << c.mounts;
  }
  tree.remove("proc/mounts");
  // A missing mounts file gives the same answer as one without a cgroup2 line: the header alone,
  // not an error.
  EXPECT_EQ(snapshot(), kHead);
  // The setting wins over the mounts file; a hierarchy that is not there has
  // no groups.
  tree.write("proc/mounts", "cgroup2 " + escaped + " cgroup2 rw 0 0\n");
  env["ZORVIK_SYSTEM_STATS_CGROUP_PATH"] = tree.path("elsewhere");
  // Both sources are present here, and usage 7 in place of 5 tells that the setting was followed.
  EXPECT_EQ(snapshot(), kHead + group("/", "-1\t7\t7\t0\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1"));
  env["ZORVIK_SYSTEM_STATS_CGROUP_PATH"] = tree.path("nowhere");
  EXPECT_EQ(snapshot(), kHead);
}

}  // namespace
}  // namespace vantrel::test
