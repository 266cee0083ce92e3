// SPDX-License-Identifier: MIT
// Online CPUs, their topology and cache lists, and the "cpu-topo" records.

#include "hardware/cpu_topology.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "hardware_fixture.h"
#include "util/files.h"

namespace vantrel::test {
namespace {

// Each call runs discovery from scratch, so a test may change the tree between two calls and see
// the new state in the second result.
std::string topologyOf(const FixtureTree& tree) {
  return topologyRecords(discoverHardwareInventory(fixturePaths(tree)));
}

TEST(CpuTopology, WhichEntriesAreCpus) {
  FixtureTree tree;
  // The range ends at 4095, and what follows "cpu" has to be digits alone. The root "online" file
  // names 0-4095 but adds no CPU that has no directory. Records come in numeric order, so 10
  // follows 2, where a sort by directory name would put it before 2.
  tree.apply(cpuEntry(0) + cpuEntry(1) + cpuEntry(10) + cpuEntry(2) + cpuEntry(4095) +
             cpuEntry(4096) + R"(
    sys/devices/system/cpu/cpu00004096/topology/
    sys/devices/system/cpu/cpu99999999999999999999999/topology/
    sys/devices/system/cpu/cpufreq/
    sys/devices/system/cpu/cpuidle/
    sys/devices/system/cpu/cpu/topology/
    sys/devices/system/cpu/cpu1x/topology/
    sys/devices/system/cpu/cpu+1/topology/
    sys/devices/system/cpu/cpu-1/topology/
    sys/devices/system/cpu/online: 0-4095\n
  )");
  // These CPUs have no cache, cluster or core_id files, so those three fields all fall back to the
  // CPU number. With no capacity and no clock to tell them apart, they share one class.
  EXPECT_EQ(topologyOf(tree),
            "cpu-topo\t0\tperformance\t0\t0\t0\t0\n"
            "cpu-topo\t1\tperformance\t1\t1\t1\t0\n"
            "cpu-topo\t2\tperformance\t2\t2\t2\t0\n"
            "cpu-topo\t10\tperformance\t10\t10\t10\t0\n"
            "cpu-topo\t4095\tperformance\t4095\t4095\t4095\t0\n");
}

TEST(CpuTopology, TopologyAndOnlineDecideWhichCpusAreKept) {
  FixtureTree tree;
  // Only a readable "online" whose trimmed text is exactly "0" takes a CPU out. For cpu5 the
  // escapes give a space, 0 and a tab, which trims to "0" and counts as offline; cpu7's "00" does
  // not match and stays online.
  tree.apply(cpuEntry(0) + cpuEntry(1, {"online: 1\\n"}) + cpuEntry(2, {"online: 0\\n"}) +
             cpuEntry(3, {"online/"}) + cpuEntry(4, {"online:"}) +
             cpuEntry(5, {"online: \\x200\\t"}) + cpuEntry(6, {"online -> missing"}) +
             cpuEntry(7, {"online: 00\\n"}) + R"(
    sys/devices/system/cpu/cpu8/topology: not a directory\n
    sys/devices/system/cpu/cpu9/cpufreq/cpuinfo_max_freq: 1000\n
    sys/devices/system/cpu/cpu11/topology -> ../cpu0/topology
    sys/devices/system/cpu/cpu12/topology -> ../nowhere
    sys/devices/system/cpu/cpu13: a file\n
  )");
  // 0 without "online", 1 online, 3 unreadable, 4 empty, 6 dangling, 7 not
  // exactly "0", 11 a link to a directory: kept. 2 and 5 offline, 8 and 12
  // without a topology directory, 9 without any, 13 not a directory: left out.
  std::string cpus;
  // Field 0 is the tag, so field 1 is the CPU number; the other fields do not matter here.
  for (const std::string& line : lines(topologyOf(tree))) cpus += fields(line)[1] + " ";
  EXPECT_EQ(cpus, "0 1 3 4 6 7 11 ");
}

TEST(CpuTopology, FieldsAndTheirFallbacks) {
  FixtureTree tree;
  // A core_id that parses is kept as a signed 32-bit value: 4294967295 on cpu3 becomes -1 and
  // 4294967296 on cpu4 becomes 0. One that does not parse, is empty or is a directory gives the
  // CPU number instead, as on cpu2, cpu5 and cpu6. Clocks are unsigned 64-bit: 2^64-1 is kept,
  // while 2^64 and "4.8e6" give 0.
  tree.apply(
      cpuEntry(0, {"topology/core_id: 4\\n", "topology/cluster_cpus_list: \\x200-3\\x20\\nx\\n",
                   "cpufreq/cpuinfo_max_freq: 4800000\\n", "cpu_capacity: 1024\\n"}) +
      cacheEntry(0, 0, "2", "Unified", "0-1") + cacheEntry(0, 1, "3", "Unified", "0-7") +
      // L2 but no L3: the L2 list is the cache domain.
      cpuEntry(1, {"topology/core_id: 1\\n", "topology/cluster_cpus_list: 0-3\\n"}) +
      cacheEntry(1, 0, "2", "Unified", "0-1") +
      // Neither: the cluster; a cluster file with an empty first line: the CPU number.
      cpuEntry(2, {"topology/core_id: x\\n", "topology/cluster_cpus_list: \\n0-3\\n"}) +
      // Missing files, and numbers that do not parse or do not fit.
      cpuEntry(3, {"topology/core_id: 4294967295\\n", "cpufreq/cpuinfo_max_freq: 4.8e6\\n"}) +
      cpuEntry(4, {"topology/core_id: 4294967296\\n",
                   "cpufreq/cpuinfo_max_freq: 18446744073709551616\\n"}) +
      cpuEntry(5, {"topology/core_id:", "cpufreq/cpuinfo_max_freq: 18446744073709551615\\n"}) +
      cpuEntry(6, {"topology/core_id/", "topology/cluster_cpus_list/"}));
  // Classes: capacity 1024 on cpu0, clock 2^64-1 on cpu5 and 0 elsewhere make
  // three levels.
  EXPECT_EQ(topologyOf(tree),
            "cpu-topo\t0\tefficiency\t0-7\t0-3\t4\t4800000\n"
            "cpu-topo\t1\tlowpower\t0-1\t0-3\t1\t0\n"
            "cpu-topo\t2\tlowpower\t2\t2\t2\t0\n"
            "cpu-topo\t3\tlowpower\t3\t3\t-1\t0\n"
            "cpu-topo\t4\tlowpower\t4\t4\t0\t0\n"
            "cpu-topo\t5\tperformance\t5\t5\t5\t18446744073709551615\n"
            "cpu-topo\t6\tlowpower\t6\t6\t6\t0\n");
}

TEST(CpuTopology, ListTextsAreKeptAsReadButNeverSplitTheLine) {
  FixtureTree tree;
  // cpu1 has no cache entry, so its cluster text also serves as its cache domain and has to come
  // out clean in both fields. The tab and carriage return are inside the text, where trimming the
  // ends does not reach them.
  tree.apply(cpuEntry(0, {"topology/cluster_cpus_list: 0-1\\t2\\r3\\n"}) +
             cacheEntry(0, 0, "3", "Unified", "0,\\x01\\xff,1") +
             cpuEntry(1, {"topology/cluster_cpus_list: 0-1\\t2\\r3\\n"}));
  HardwareInventory hardware = discoverHardwareInventory(fixturePaths(tree));
  ASSERT_EQ(hardware.cpus.size(), 2u);
  // The inventory still holds the raw tab and carriage return; the writer turns them into spaces.
  // A raw tab would add a field to the record. Bytes such as \x01 and \xff break neither fields
  // nor lines and pass through unchanged.
  EXPECT_EQ(hardware.cpus[1].clusterCpus, "0-1\t2\r3");
  EXPECT_EQ(topologyRecords(hardware),
            "cpu-topo\t0\tperformance\t0,\x01\xff,1\t0-1 2 3\t0\t0\n"
            "cpu-topo\t1\tperformance\t0-1 2 3\t0-1 2 3\t1\t0\n");
}

TEST(CpuTopology, OverlongAndBinaryFilesGiveTheirFallbacks) {
  FixtureTree tree;
  tree.apply(cpuEntry(0) + cpuEntry(1));
  const std::string cpu0 = "sys/devices/system/cpu/cpu0/";
  std::string longList(200000, '7');
  // These files are written directly, because their content is too long or holds NUL bytes. The
  // 200000-digit list has to come back whole, so no fixed read buffer may cut it, while 100000
  // nines are no usable core id and give the CPU number 0.
  tree.write(cpu0 + "topology/cluster_cpus_list", longList + "\n");
  tree.write(cpu0 + "topology/core_id", std::string(100000, '9'));
  tree.write(cpu0 + "cpu_capacity", std::string("\0\0\0\0", 4));
  tree.write("sys/devices/system/cpu/cpu1/topology/core_id", std::string("1\0", 2));
  HardwareInventory hardware = discoverHardwareInventory(fixturePaths(tree));
  ASSERT_EQ(hardware.cpus.size(), 2u);
  EXPECT_EQ(hardware.cpus[0].clusterCpus, longList);
  EXPECT_EQ(hardware.cpus[0].coreId, 0);
  EXPECT_EQ(hardware.cpus[0].cpuCapacity, 0u);
  EXPECT_EQ(hardware.cpus[1].coreId, 1);
  EXPECT_TRUE(wellFormed(topologyRecords(hardware)));
}

TEST(CpuTopology, NoCpuDirectoryGivesNoRecords) {
  FixtureTree tree;
  // A core-type list classes CPUs that were found but creates none, so naming 0-3 here yields no
  // records. The second half puts a plain file where the CPU directory belongs, which has to end
  // as quietly as a missing one.
  tree.apply("sys/devices/system/\nsys/devices/cpu_core/cpus: 0-3\\n");
  EXPECT_EQ(topologyOf(tree), "");
  tree.apply("sys/devices/system/cpu: a file\\n");
  EXPECT_EQ(topologyOf(tree), "");
}

TEST(CpuTopology, ClassesComeFromTheHybridLists) {
  FixtureTree tree;
  // cpu3 is in the cpu_atom list like cpu1 and cpu2 but has no L3 entry. That alone makes it
  // lowpower instead of efficiency, and its cache domain falls back to its own number. The spaces
  // around 1-3 must not spoil the list.
  tree.apply(cpuEntry(0) + cacheEntry(0, 3, "3", "Unified", "0-2") + cpuEntry(1) +
             cacheEntry(1, 3, "3", "Unified", "0-2") + cpuEntry(2) +
             cacheEntry(2, 3, "3", "Unified", "0-2") + cpuEntry(3) + R"(
    sys/devices/cpu_core/cpus: 0\n
    sys/devices/cpu_atom/cpus: \x201-3\x20\n
  )");
  EXPECT_EQ(topologyOf(tree),
            "cpu-topo\t0\tperformance\t0-2\t0\t0\t0\n"
            "cpu-topo\t1\tefficiency\t0-2\t1\t1\t0\n"
            "cpu-topo\t2\tefficiency\t0-2\t2\t2\t0\n"
            "cpu-topo\t3\tlowpower\t3\t3\t3\t0\n");
}

TEST(CpuTopology, AnUnclassedCpuIsWrittenAsPerformance) {
  HardwareInventory hardware;
  // The entry is built by hand, bypassing discovery, so no step has given it a class. The writer
  // still has to put a class name in that field, or the fields after it would shift.
  hardware.cpus.push_back(CpuTopology{7, 3, "7", "", "", "7", "", 1200, 0});
  EXPECT_EQ(topologyRecords(hardware), "cpu-topo\t7\tperformance\t7\t7\t3\t1200\n");
}

// Cache index directories of cpu0, in the order the directory lists them.
std::vector<std::string> listedIndexes(const FixtureTree& tree) {
  std::vector<std::string> names;
  for (const std::string& name : listDirectory(tree.path("cpu0/cache"))) {
    // rfind with position 0 can match only at the start, so this is a prefix test that skips other
    // names in the cache directory.
    if (name.rfind("index", 0) == 0) names.push_back(name);
  }
  return names;
}

TEST(CacheSharedCpuList, FirstUnifiedCacheOfTheLevel) {
  FixtureTree tree;
  tree.apply(R"(
    cpu0/cache/index0/level: 1\n
    cpu0/cache/index0/type: Data\n
    cpu0/cache/index0/shared_cpu_list: 0\n
    cpu0/cache/index1/level: 1\n
    cpu0/cache/index1/type: Instruction\n
    cpu0/cache/index1/shared_cpu_list: 0\n
    cpu0/cache/index2/level: 2\n
    cpu0/cache/index2/type: Unified\n
    cpu0/cache/index2/shared_cpu_list: 0-1\n
    cpu0/cache/index3/level: \x203\x20\n
    cpu0/cache/index3/type: Unified\n
    cpu0/cache/index3/shared_cpu_list: \x200-15\x20\n
    cpu0/cache/uevent: level: 4\n
  )");
  const std::string cpu = tree.path("cpu0");
  // Level 1 has only Data and Instruction caches, so nothing matches. Level 3 matches although its
  // file has spaces around the 3, and its list is trimmed too. The text "level: 4" sits in a plain
  // file, not in an index directory, so level 4 is not found.
  EXPECT_EQ(cacheSharedCpuList(cpu, "1"), "");
  EXPECT_EQ(cacheSharedCpuList(cpu, "2"), "0-1");
  EXPECT_EQ(cacheSharedCpuList(cpu, "3"), "0-15");
  EXPECT_EQ(cacheSharedCpuList(cpu, "4"), "");
  EXPECT_EQ(cacheSharedCpuList(tree.path("cpu9"), "2"), "");
}

TEST(CacheSharedCpuList, OnlyUnifiedCachesCount) {
  FixtureTree tree;
  tree.apply(R"(
    cpu0/cache/index0/level: 2\n
    cpu0/cache/index0/type: Data\n
    cpu0/cache/index0/shared_cpu_list: 0\n
    cpu0/cache/index1/level: 2\n
    cpu0/cache/index1/type: unified\n
    cpu0/cache/index1/shared_cpu_list: 0\n
    cpu0/cache/index2/level: 3\n
    cpu0/cache/index2/shared_cpu_list: 0-3\n
  )");
  // The type must read exactly "Unified": Data, lower-case "unified" and a missing type file all
  // fail, even though each of these entries has a readable list.
  EXPECT_EQ(cacheSharedCpuList(tree.path("cpu0"), "2"), "");
  EXPECT_EQ(cacheSharedCpuList(tree.path("cpu0"), "3"), "");
}

TEST(CacheSharedCpuList, TheFirstListedMatchWinsEvenWhenItsListCannotBeRead) {
  FixtureTree tree;
  tree.apply(R"(
    cpu0/cache/indexA/level: 3\n
    cpu0/cache/indexA/type: Unified\n
    cpu0/cache/indexB/level: 3\n
    cpu0/cache/indexB/type: Unified\n
  )");
  // The listing order belongs to the file system, so the test asks for it before handing out the
  // lists. Adding files inside the index directories leaves their names in the parent as they are.
  auto order = listedIndexes(tree);
  ASSERT_EQ(order.size(), 2u);
  tree.write("cpu0/cache/" + order[0] + "/shared_cpu_list", "0-3\n");
  tree.write("cpu0/cache/" + order[1] + "/shared_cpu_list", "4-7\n");
  EXPECT_EQ(cacheSharedCpuList(tree.path("cpu0"), "3"), "0-3");

  // A directory in the file's place cannot be read even by root, which a mode change would not
  // ensure. The answer is then empty: the search has settled on this cache and does not move on to
  // the second one's 4-7.
  tree.remove("cpu0/cache/" + order[0] + "/shared_cpu_list");
  tree.mkdir("cpu0/cache/" + order[0] + "/shared_cpu_list");
  EXPECT_EQ(cacheSharedCpuList(tree.path("cpu0"), "3"), "");
}

// Both levels in one pass give what a pass per level gives: each level takes
// its own first unified cache, whatever the other level's caches hold and
// wherever in the listing they come.
TEST(CacheSharedCpuList, OnePassForBothLevelsMatchesOnePassEach) {
  FixtureTree tree;
  tree.apply(R"(
    cpu0/cache/indexA/level: 3\n
    cpu0/cache/indexA/type: Unified\n
    cpu0/cache/indexB/level: 2\n
    cpu0/cache/indexB/type: Data\n
    cpu0/cache/indexB/shared_cpu_list: 9\n
    cpu0/cache/indexC/level: 2\n
    cpu0/cache/indexC/type: Unified\n
    cpu0/cache/indexD/level: 3\n
    cpu0/cache/indexD/type: Unified\n
    cpu0/cache/indexD/shared_cpu_list: 0-7\n
    cpu0/cache/indexE/level: 2\n
    cpu0/cache/indexE/type: Unified\n
    cpu0/cache/indexE/shared_cpu_list: 0-1\n
  )");
  const std::vector<std::string> order = listedIndexes(tree);
  ASSERT_EQ(order.size(), 5u);
  // Returns whichever of the two directories the listing names first, so the expectations hold for
  // any listing order.
  auto firstOf = [&](const std::string& x, const std::string& y) {
    return std::find(order.begin(), order.end(), x) < std::find(order.begin(), order.end(), y) ? x
                                                                                                : y;
  };
  static constexpr std::string_view kLevels[] = {"2", "3"};
  // The first match of each level has a list, or has one that cannot be read.
  for (bool readable : {true, false}) {
    // indexA and indexC are the matches whose list varies; indexD and indexE keep theirs. When not
    // readable, the file is simply absent, and the empty result must not be replaced by the later
    // match's list.
    for (const char* index : {"indexA", "indexC"}) {
      tree.remove(std::string("cpu0/cache/") + index + "/shared_cpu_list");
      if (readable) tree.write(std::string("cpu0/cache/") + index + "/shared_cpu_list", "x\n");
    }
    const std::string first2 = firstOf("indexC", "indexE");
    const std::string first3 = firstOf("indexA", "indexD");
    // The preset text shows that the call overwrites both slots, also when a level's result is
    // empty.
    std::string lists[2] = {"stale", "stale"};
    cacheSharedCpuLists(tree.path("cpu0"), kLevels, lists);
    // Slot 0 belongs to level 2 because kLevels names it first. If indexC is listed before indexE,
    // the result is "x" or empty, never 0-1. The 9 in indexB must not appear at all, since that
    // level 2 cache is a Data cache.
    EXPECT_EQ(lists[0], first2 == "indexE" ? "0-1" : readable ? "x" : "") << readable;
    EXPECT_EQ(lists[1], first3 == "indexD" ? "0-7" : readable ? "x" : "") << readable;
  }
  std::string lists[2] = {"stale", "stale"};
  // A CPU without any directory still clears both slots.
  cacheSharedCpuLists(tree.path("cpu9"), kLevels, lists);
  EXPECT_EQ(lists[0], "");
  EXPECT_EQ(lists[1], "");
}

}  // namespace
}  // namespace vantrel::test
