// SPDX-License-Identifier: MIT
// The binary's resources snapshots: what discovery keeps for the whole run and
// what every request reads afresh.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "hardware_fixture.h"

namespace vantrel::test {
namespace {

// The frequency lines are narrowed to those whose first field is "cpu", which leaves out a memory
// clock. They are appended last, so a comparison does not depend on where the snapshot places them
// relative to the other two tags.
std::string hardwareRecords(std::string_view snapshot) {
  return linesTagged(snapshot, {"cpu-topo", "disk"}) + linesTagged(snapshot, {"frequency"}, "cpu");
}

TEST(ResourcesReader, LayoutAndDiskListAreKeptCountersAndClocksAreNot) {
  FixtureTree tree;
  // The differing maximum clocks, 4000000 and 2000000, are what make cpu0 performance and cpu1
  // efficiency. Later steps change the very files these fields came from, so any renewed discovery
  // would show in the layout text.
  tree.apply(cpuEntry(0, {"cpufreq/cpuinfo_max_freq: 4000000\\n", "topology/core_id: 0\\n"}) +
             cpuEntry(1, {"cpufreq/cpuinfo_max_freq: 2000000\\n", "online: 1\\n"}) +
             diskEntry("sda", "8:0", "1 2 300 4 5 6 700 8 9 10 11") +
             diskEntry("nvme0n1", "259:0", "1 2 10 4 5 6 20 8 9 10 11") + R"(
    sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq: 1000000\n
    sys/devices/system/cpu/cpufreq/policy1/scaling_cur_freq: 2000000\n
    proc/cpuinfo: cpu MHz\t: 800.0\n
  )");
  ReaderSession reader({"--activity-reader"}, fixtureEnvironment(tree));
  const std::string layout =
      "cpu-topo\t0\tperformance\t0\t0\t0\t4000000\n"
      "cpu-topo\t1\tefficiency\t1\t1\t1\t2000000\n";
  // The clock is the mean of both policies: 1000000 and 2000000 kHz give 1500 MHz. The cpuinfo
  // value of 800 is ignored while a policy reads.
  EXPECT_EQ(hardwareRecords(reader.request("resources", "resources")),
            layout +
                "disk\t259:0\tnvme0n1\t10\t20\n"
                "disk\t8:0\tsda\t300\t700\n"
                "frequency\tcpu\t1500\tMHz\n");

  // The machine changes: a CPU goes offline, another appears, clocks and
  // topology files change, a disk and a policy are added, one disk's stat
  // vanishes, one policy stops reading.
  tree.apply(cpuEntry(2) + diskEntry("sdb", "8:16", "1 2 3 4 5 6 7") + R"(
    sys/devices/system/cpu/cpu1/online: 0\n
    sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq: 1000\n
    sys/devices/system/cpu/cpu0/topology/core_id: 9\n
    sys/devices/cpu_core/cpus: 1\n
    sys/class/block/sda/stat: 1 2 301 4 5 6 702 8 9 10 11\n
    sys/class/block/sda/dev: 8:99\n
    sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq: 3000000\n
    sys/devices/system/cpu/cpufreq/policy1/scaling_cur_freq: busy\n
    sys/devices/system/cpu/cpufreq/policy2/scaling_cur_freq: 9000000\n
  )");
  tree.remove("sys/class/block/nvme0n1/stat");
  // The layout is the first request's, though cpu1 is now offline and cpu0's files differ. The
  // disk list is kept as well, so sdb is missing, but each disk's dev and stat are read anew: sda
  // shows 8:99, and nvme0n1 without a stat gets no line. policy1 holds no number and policy2 is
  // not in the kept list, so the mean is policy0's 3000 alone.
  EXPECT_EQ(hardwareRecords(reader.request("resources", "resources")),
            layout +
                "disk\t8:99\tsda\t301\t702\n"
                "frequency\tcpu\t3000\tMHz\n");

  // Back again; with no policy reading, cpuinfo stands in for this request only.
  tree.write("sys/class/block/nvme0n1/stat", "1 2 11 4 5 6 21 8 9 10 11\n");
  // policy1 still reads "busy", so blanking policy0 leaves no usable policy and brings in
  // cpuinfo's 800.
  tree.write("sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq", "\n");
  std::string third = reader.request("resources", "resources");
  EXPECT_EQ(hardwareRecords(third), layout +
                                        "disk\t259:0\tnvme0n1\t11\t21\n"
                                        "disk\t8:99\tsda\t301\t702\n"
                                        "frequency\tcpu\t800\tMHz\n");
  // One readable policy is enough to leave the fallback again, which shows that a failed read does
  // not drop the policy from the kept list.
  tree.write("sys/devices/system/cpu/cpufreq/policy1/scaling_cur_freq", "2500000\n");
  EXPECT_EQ(linesTagged(reader.request("resources", "resources"), {"frequency"}, "cpu"),
            "frequency\tcpu\t2500\tMHz\n");
  EXPECT_TRUE(wellFormed(third));
  EXPECT_EQ(reader.finish().status, 0);
}

TEST(ResourcesReader, AMachineWhereNothingWasFoundIsNotSearchedAgain) {
  FixtureTree tree;
  tree.apply("sys/\nproc/");
  ReaderSession reader({"--activity-reader"}, fixtureEnvironment(tree));
  // Other kinds never discover.
  reader.request("thermals", "thermals");
  tree.apply(cpuEntry(0) + diskEntry("sda", "8:0", "1 2 3 4 5 6 7") +
             "sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq: 1000000\\n\n");
  EXPECT_EQ(hardwareRecords(reader.request("resources", "resources")),
            "cpu-topo\t0\tperformance\t0\t0\t0\t0\n"
            "disk\t8:0\tsda\t3\t7\n"
            "frequency\tcpu\t1000\tMHz\n");

  FixtureTree empty;
  empty.apply("sys/\nproc/");
  ReaderSession second({"--activity-reader"}, fixtureEnvironment(empty));
  // Here the first resources request does find an empty machine, and that empty result is kept for
  // the rest of the session.
  EXPECT_EQ(hardwareRecords(second.request("resources", "resources")), "");
  empty.apply(cpuEntry(0) + diskEntry("sda", "8:0", "1 2 3 4 5 6 7") +
              "sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq: 1000000\\n\n" +
              "proc/cpuinfo: cpu MHz\\t: 1234\\n\n");
  // Only the clock's cpuinfo fallback is read per request.
  EXPECT_EQ(hardwareRecords(second.request("resources", "resources")),
            "frequency\tcpu\t1234\tMHz\n");
}

TEST(ResourcesReader, FilesThatCannotBeReadAsAnOrdinaryUser) {
  FixtureTree tree;
  tree.apply(cpuEntry(0, {"online: 0\\n", "topology/core_id: 5\\n"}) +
             cpuEntry(1, {"online: 0\\n"}) + cacheEntry(0, 0, "3", "Unified", "0-1") +
             diskEntry("sda", "8:0", "1 2 3 4 5 6 7") + diskEntry("sdb", "8:16", "1 2 3 4 5 6 7") +
             R"(
    sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq: 1000000\n
    proc/cpuinfo: cpu MHz\t: 1700\n
  )");
  for (const char* file :
       {"sys/devices/system/cpu/cpu0/online", "sys/devices/system/cpu/cpu0/topology/core_id",
        "sys/devices/system/cpu/cpu0/cache/index0/shared_cpu_list", "sys/class/block/sda/dev",
        "sys/class/block/sdb/stat", "sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq"}) {
    // Mode 0 does not stop root from reading, so the run below has to be made as an ordinary user
    // for these files to fail.
    ASSERT_EQ(::chmod(tree.path(file).c_str(), 0), 0) << file;
  }
  RunOptions options{{"--activity-resources"}, fixtureEnvironment(tree), "", "", true, ""};
  options.binary = worldReadableBinary();
  RunResult result = run(options);
  // cpu0's "online" exists but cannot be read: online. Its L3 list cannot be
  // read: the cluster is the cache domain.
  EXPECT_EQ(hardwareRecords(result.out),
            "cpu-topo\t0\tperformance\t0\t0\t0\t0\n"
            "disk\t\tsda\t3\t7\n"
            "frequency\tcpu\t1700\tMHz\n");
  EXPECT_EQ(result.status, 0);
}

}  // namespace
}  // namespace vantrel::test
