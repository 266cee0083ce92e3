// SPDX-License-Identifier: MIT
// Whole resources snapshots of three machines, compared byte for byte with
// lines worked out from each fixture.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hardware_fixture.h"

namespace vantrel::test {
namespace {

// One cache index directory. Its position in Cpu::caches becomes the directory number, so the
// order in the vector sets the index names, not the cache level.
struct Cache {
  const char* level;
  const char* type;
  const char* shared;
};

// One CPU as the texts its sysfs files hold. They stay strings so that a fixture writes precisely
// what it states; addCpu only adds the newline.
struct Cpu {
  int number;
  const char* coreId;
  const char* cluster;
  const char* maxFrequency;
  const char* capacity;  // empty: no cpu_capacity file
  std::vector<Cache> caches;
};

// Ends with a slash, so callers append names directly.
const std::string kCpuRoot = "sys/devices/system/cpu/";

// Writes one CPU directory. Besides the files whose values reach the records, it adds neighbours
// such as physical_package_id, cpuinfo_min_freq and each cache's size, whose values must not turn
// up in the output. Without a capacity text the file is absent, which sends classification to the
// other sources.
void addCpu(FixtureTree& tree, const Cpu& cpu) {
  const std::string dir = kCpuRoot + "cpu" + std::to_string(cpu.number) + "/";
  tree.write(dir + "topology/core_id", std::string(cpu.coreId) + "\n");
  tree.write(dir + "topology/cluster_cpus_list", std::string(cpu.cluster) + "\n");
  tree.write(dir + "topology/physical_package_id", "0\n");
  tree.write(dir + "cpufreq/cpuinfo_max_freq", std::string(cpu.maxFrequency) + "\n");
  tree.write(dir + "cpufreq/cpuinfo_min_freq", "400000\n");
  if (*cpu.capacity != '\0') tree.write(dir + "cpu_capacity", std::string(cpu.capacity) + "\n");
  // The boot CPU has no "online" file.
  if (cpu.number != 0) tree.write(dir + "online", "1\n");
  for (std::size_t i = 0; i < cpu.caches.size(); ++i) {
    const std::string index = dir + "cache/index" + std::to_string(i) + "/";
    tree.write(index + "level", std::string(cpu.caches[i].level) + "\n");
    tree.write(index + "type", std::string(cpu.caches[i].type) + "\n");
    tree.write(index + "shared_cpu_list", std::string(cpu.caches[i].shared) + "\n");
    tree.write(index + "size", "48K\n");
  }
  // An empty plain file next to the index directories, so the cache listing holds an entry that is
  // no cache.
  tree.write(dir + "cache/uevent", "");
}

// Adds the entries that sit beside the numbered CPU directories. "cpuidle" starts with "cpu" but
// has no number and must not be taken for a CPU. The online text appears here only as a summary;
// what decides for each CPU is its own "online" file.
void addCpuRootFiles(FixtureTree& tree, const char* online) {
  tree.write(kCpuRoot + "online", std::string(online) + "\n");
  tree.write(kCpuRoot + "possible", std::string(online) + "\n");
  tree.write(kCpuRoot + "cpuidle/current_driver", "intel_idle\n");
  tree.write(kCpuRoot + "smt/active", "1\n");
  tree.write(kCpuRoot + "vulnerabilities/meltdown", "Not affected\n");
  tree.write(kCpuRoot + "uevent", "");
}

// The current clock is given in kHz, as cpufreq has it, and the records show MHz. A policy is one
// value in the mean, however many CPUs it governs: the ARM board has three policies for eight
// CPUs.
void addPolicy(FixtureTree& tree, int policy, const char* current) {
  const std::string dir = kCpuRoot + "cpufreq/policy" + std::to_string(policy) + "/";
  tree.write(dir + "scaling_cur_freq", std::string(current) + "\n");
  tree.write(dir + "scaling_governor", "powersave\n");
}

// A block device as sysfs has it: class/block/name links to the device's
// directory, which for real hardware has a "device" link to its parent.
void addBlock(FixtureTree& tree, const std::string& devicePath, const std::string& name,
              const std::string& dev, const std::string& stat, bool partition = false) {
  // The link target is resolved from sys/class/block, so "../../" leads back to sys and then down
  // the device path. A device added through this function alone has no "device" entry, which is
  // the case for the partitions and the loop, zram, ram and device-mapper devices below. None of
  // them may get a disk line.
  const std::string dir = "sys/" + devicePath;
  tree.write(dir + "/dev", dev + "\n");
  tree.write(dir + "/stat", stat + "\n");
  tree.write(dir + "/size", "1000\n");
  if (partition) tree.write(dir + "/partition", "1\n");
  tree.symlink("sys/class/block/" + name, "../../" + devicePath);
}

// Adds a whole disk: a block device whose directory also has a "device" link. From
// parent/block/name, "../.." is the parent, so device/uevent reached through the link is the file
// written first here. That link is what separates a disk from the devices made by addBlock alone.
void addDisk(FixtureTree& tree, const std::string& parent, const std::string& name,
             const std::string& dev, const std::string& stat) {
  tree.write("sys/" + parent + "/uevent", "DEVTYPE=disk\n");
  addBlock(tree, parent + "/block/" + name, name, dev, stat);
  tree.symlink("sys/" + parent + "/block/" + name + "/device", "../..");
}

// The device flag creates the "device" directory that marks a hardware interface, and it comes out
// as the last field of the network record: 1 for wlp0s20f3, 0 for tailscale0 and br0.
void addInterface(FixtureTree& tree, const std::string& name, const char* operstate, bool device) {
  const std::string dir = "sys/class/net/" + name + "/";
  if (*operstate != '\0') tree.write(dir + "operstate", std::string(operstate) + "\n");
  tree.write(dir + "mtu", "1500\n");
  if (device) tree.write(dir + "device/uevent", "DRIVER=net\n");
}

// Both heading lines come before the interfaces and hold no colon, unlike the interface lines,
// where a colon ends the name. After it, received bytes are the first number and sent bytes the
// ninth.
const char* const kNetDevHeading =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

const char* const kRouteHeading =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// EXPECT is used because ASSERT needs a function returning void. The text is therefore returned
// even after a failed status, and the caller's comparison then shows what was printed. Standard
// error has to be empty too, so a missing optional file may not cause a message.
std::string snapshot(const FixtureTree& tree) {
  RunResult result = run("--activity-resources", fixtureEnvironment(tree));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  return result.out;
}

// A laptop with a hybrid processor: two performance cores with SMT, four
// efficiency cores sharing their L3, and two low-power cores outside it.
TEST(WholeMachine, HybridLaptop) {
  FixtureTree tree;
  const std::vector<Cache> pCore01 = {{"1", "Data", "0-1"},
                                      {"1", "Instruction", "0-1"},
                                      {"2", "Unified", "0-1"},
                                      {"3", "Unified", "0-7"}};
  const std::vector<Cache> pCore23 = {{"1", "Data", "2-3"},
                                      {"1", "Instruction", "2-3"},
                                      {"2", "Unified", "2-3"},
                                      {"3", "Unified", "0-7"}};
  // The level 1 caches belong to the single core, level 2 to the group of four, and level 3 is
  // shared with the performance cores. The records show 0-7 as the cache domain, since level 3 is
  // preferred to level 2.
  auto eCore = [](const char* self) {
    return std::vector<Cache>{{"1", "Data", self},
                              {"1", "Instruction", self},
                              {"2", "Unified", "4-7"},
                              {"3", "Unified", "0-7"}};
  };
  // There is no level 3 entry, which is what makes these two cores lowpower although cpu_atom
  // lists them together with 4-7. Their level 2 list, 8-9, becomes the cache domain.
  auto lpCore = [](const char* self) {
    return std::vector<Cache>{
        {"1", "Data", self}, {"1", "Instruction", self}, {"2", "Unified", "8-9"}};
  };
  for (const Cpu& cpu : std::vector<Cpu>{
           {0, "0", "0-1", "4800000", "", pCore01},
           {1, "0", "0-1", "4800000", "", pCore01},
           {2, "4", "2-3", "4800000", "", pCore23},
           {3, "4", "2-3", "4800000", "", pCore23},
           {4, "8", "4-7", "3600000", "", eCore("4")},
           {5, "9", "4-7", "3600000", "", eCore("5")},
           {6, "10", "4-7", "3600000", "", eCore("6")},
           {7, "11", "4-7", "3600000", "", eCore("7")},
           {8, "16", "8-9", "2500000", "", lpCore("8")},
           {9, "17", "8-9", "2500000", "", lpCore("9")},
       }) {
    addCpu(tree, cpu);
  }
  addCpuRootFiles(tree, "0-9");
  // These two lists separate performance from the rest: 0-3 against 4-9. The "type" files beside
  // them hold numbers that play no part in the records.
  tree.write("sys/devices/cpu_core/cpus", "0-3\n");
  tree.write("sys/devices/cpu_core/type", "4\n");
  tree.write("sys/devices/cpu_atom/cpus", "4-9\n");
  tree.write("sys/devices/cpu_atom/type", "10\n");
  // The ten values add up to 12405000 kHz, a mean of 1240.5 MHz, which is written as 1241. The
  // half is rounded up, so cutting off the fraction would give 1240 and fail.
  const char* currents[] = {"2800000", "2805000", "1200000", "1200000", "900000",
                            "900000",  "900000",  "900000",  "400000",  "400000"};
  for (int policy = 0; policy < 10; ++policy) addPolicy(tree, policy, currents[policy]);

  const std::string nvme = "devices/pci0000:00/0000:00:06.0/0000:02:00.0/nvme/nvme0";
  // The third number, 12583402, is sectors read and the seventh, 24109128, sectors written; these
  // are the two counters in the disk record. The padding varies in width, so columns have to be
  // found by splitting at runs of spaces.
  addDisk(tree, nvme, "nvme0n1", "259:0",
          "  184342    42018 12583402    30291   301234   201234 24109128   398123        0   "
          "203415   437802    10231        0 210331240     8374     13201     1099");
  // Partitions lie inside the disk's directory but have their own link in class/block, so a
  // listing there meets them as equals of the disk. Their counters are part of the disk's already:
  // 12000 and 12571402 of its 12583402 sectors read. Listing them would count the same traffic
  // twice.
  addBlock(tree, nvme + "/block/nvme0n1/nvme0n1p1", "nvme0n1p1", "259:1",
           "     312        0    12000       40        2        0       16        1        0      "
           "60       41        0        0        0        0        0        0",
           true);
  addBlock(tree, nvme + "/block/nvme0n1/nvme0n1p2", "nvme0n1p2", "259:2",
           "  184000    42018 12571402    30250   301232   201234 24109112   398122        0   "
           "203355   437761    10231        0 210331240     8374        0        0",
           true);
  // The loop and zram devices have non-zero counters, so they are left out for what they are and
  // not for being idle.
  addBlock(tree, "devices/virtual/block/loop0", "loop0", "7:0",
           "      52        0     2140       12        0        0        0        0        0      "
           "24       12        0        0        0        0        0        0");
  addBlock(tree, "devices/virtual/block/zram0", "zram0", "252:0",
           "    4021        0    32168        3    12044        0    96352       31        0      "
           "60       34        0        0        0        0        0        0");

  tree.write("proc/uptime", "5321.44 40012.10\n");
  // The cpu records hold total and idle time. For the first line the total is
  // 2000+10+1000+50000+300+40+30 = 53380, and idle is 50000 plus 300 of iowait, 50300. The lines
  // after the CPUs, from "intr" on, give no records.
  tree.write("proc/stat",
             "cpu  2000 10 1000 50000 300 40 30 0 0 0\n"
             "cpu0 400 2 200 5000 30 10 5 0 0 0\n"
             "cpu1 300 1 150 5100 20 5 5 0 0 0\n"
             "cpu2 200 1 100 5200 40 5 3 0 0 0\n"
             "cpu3 200 1 100 5200 40 5 3 0 0 0\n"
             "cpu4 150 1 80 4900 30 3 2 0 0 0\n"
             "cpu5 150 1 80 4900 30 3 2 0 0 0\n"
             "cpu6 150 1 80 4900 30 3 2 0 0 0\n"
             "cpu7 150 1 80 4900 30 3 2 0 0 0\n"
             "cpu8 150 1 65 4900 25 1 3 0 0 0\n"
             "cpu9 150 0 65 4900 25 2 3 0 0 0\n"
             "intr 1234567 9 0 0\n"
             "ctxt 9876543\n"
             "btime 1766190000\n"
             "processes 48213\n"
             "procs_running 3\n"
             "procs_blocked 0\n");
  // The last field of the memory record is Cached plus SReclaimable: 6920388 + 412560 = 7332948.
  // SwapCached and SUnreclaim have similar names and must be kept out, so names need matching in
  // full.
  tree.write("proc/meminfo",
             "MemTotal:       32617412 kB\n"
             "MemFree:        20170208 kB\n"
             "MemAvailable:   27019044 kB\n"
             "Buffers:          301224 kB\n"
             "Cached:          6920388 kB\n"
             "SwapCached:            0 kB\n"
             "Active:          5012344 kB\n"
             "SwapTotal:       8388604 kB\n"
             "SwapFree:        8388604 kB\n"
             "Shmem:            712344 kB\n"
             "SReclaimable:     412560 kB\n"
             "SUnreclaim:       201232 kB\n"
             "HugePages_Total:       0\n");
  tree.write("proc/loadavg", "1.05 0.87 0.66 3/1502 48213\n");
  // The two clocks here would give a mean of 1600 MHz. The expected 1241 shows that cpuinfo is not
  // consulted while the policies can be read.
  tree.write("proc/cpuinfo",
             "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 2800.000\n\n"
             "processor\t: 1\nvendor_id\t: GenuineIntel\ncpu MHz\t\t: 400.000\n\n");
  // A default route is one whose destination and mask are both zero. The second line is for a
  // local network, and its interface is the default only because of the first line.
  tree.write("proc/net/route",
             std::string(kRouteHeading) +
                 "wlp0s20f3\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                 "wlp0s20f3\t0002A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n");
  tree.write("proc/net/dev",
             std::string(kNetDevHeading) +
                 "    lo:   84213     912    0    0    0     0          0         0    84213     "
                 "912    0    0    0     0       0          0\n"
                 "wlp0s20f3: 912345678  712345    0   12    0     0          0      3211 45678901  "
                 "301234    0    0    0     0       0          0\n"
                 "tailscale0:   12345     100    0    0    0     0          0         0    23456  "
                 "   120    0    0    0     0       0          0\n");
  addInterface(tree, "lo", "unknown", false);
  addInterface(tree, "wlp0s20f3", "up", true);
  addInterface(tree, "tailscale0", "unknown", false);
  // Both modules have a rated speed of 6400 and a configured one of 5200. The memory clock is the
  // configured speed, the one in effect.
  tree.write("udev",
             "I:5313622\n"
             "E:MODALIAS=dmi:bvnVendor:bvr1.0:\n"
             "E:MEMORY_ARRAY_LOCATION=System Board Or Motherboard\n"
             "E:MEMORY_DEVICE_0_SIZE=17179869184\n"
             "E:MEMORY_DEVICE_0_SPEED_MTS=6400\n"
             "E:MEMORY_DEVICE_0_CONFIGURED_SPEED_MTS=5200\n"
             "E:MEMORY_DEVICE_1_SIZE=17179869184\n"
             "E:MEMORY_DEVICE_1_SPEED_MTS=6400\n"
             "E:MEMORY_DEVICE_1_CONFIGURED_SPEED_MTS=5200\n");

  // The comparison covers order as well as values, so moving a record in the writer breaks this
  // test. The uptime is copied as text, "lo" has no network line, and the CPU clock comes last,
  // apart from the memory clock near the top.
  EXPECT_EQ(snapshot(tree),
            "schema\tactivity-resources\t1\n"
            "sample\t5321.44\n"
            "frequency\tmemory\t5200\tMT/s\n"
            "cpu\tcpu\t53380\t50300\n"
            "cpu\tcpu0\t5647\t5030\n"
            "cpu\tcpu1\t5581\t5120\n"
            "cpu\tcpu2\t5549\t5240\n"
            "cpu\tcpu3\t5549\t5240\n"
            "cpu\tcpu4\t5166\t4930\n"
            "cpu\tcpu5\t5166\t4930\n"
            "cpu\tcpu6\t5166\t4930\n"
            "cpu\tcpu7\t5166\t4930\n"
            "cpu\tcpu8\t5145\t4925\n"
            "cpu\tcpu9\t5145\t4925\n"
            "cpu-topo\t0\tperformance\t0-7\t0-1\t0\t4800000\n"
            "cpu-topo\t1\tperformance\t0-7\t0-1\t0\t4800000\n"
            "cpu-topo\t2\tperformance\t0-7\t2-3\t4\t4800000\n"
            "cpu-topo\t3\tperformance\t0-7\t2-3\t4\t4800000\n"
            "cpu-topo\t4\tefficiency\t0-7\t4-7\t8\t3600000\n"
            "cpu-topo\t5\tefficiency\t0-7\t4-7\t9\t3600000\n"
            "cpu-topo\t6\tefficiency\t0-7\t4-7\t10\t3600000\n"
            "cpu-topo\t7\tefficiency\t0-7\t4-7\t11\t3600000\n"
            "cpu-topo\t8\tlowpower\t8-9\t8-9\t16\t2500000\n"
            "cpu-topo\t9\tlowpower\t8-9\t8-9\t17\t2500000\n"
            "memory\t32617412\t27019044\t8388604\t8388604\t7332948\n"
            "tasks\t3\t1502\n"
            "network\twlp0s20f3\t912345678\t45678901\tup\t1\t1\n"
            "network\ttailscale0\t12345\t23456\tunknown\t0\t0\n"
            "disk\t259:0\tnvme0n1\t12583402\t24109128\n"
            "frequency\tcpu\t1241\tMHz\n");
}

// An ARM board: four little, three middle and one big core told apart by
// cpu_capacity alone, an SD card and a USB stick, no DMI memory data.
TEST(WholeMachine, BigLittleByCapacity) {
  FixtureTree tree;
  // The little cores skip level 2, so their level 3 entry is index2, while on the others it is
  // index3. The search must go by the "level" file and not by the directory number.
  auto caches = [](const char* self, bool l2) {
    std::vector<Cache> list = {{"1", "Data", self}, {"1", "Instruction", self}};
    if (l2) list.push_back({"2", "Unified", self});
    list.push_back({"3", "Unified", "0-7"});
    return list;
  };
  // The three capacities give the three classes: 1024 is performance, 871 efficiency and 381
  // lowpower. The little cores are lowpower although they share the level 3 cache, so here the
  // class does not come from the cache. Core ids start again in each cluster: cpu0, cpu4 and cpu7
  // all have 0, and the records pass that on unchanged.
  for (const Cpu& cpu : std::vector<Cpu>{
           {0, "0", "0-3", "1800000", "381", caches("0", false)},
           {1, "1", "0-3", "1800000", "381", caches("1", false)},
           {2, "2", "0-3", "1800000", "381", caches("2", false)},
           {3, "3", "0-3", "1800000", "381", caches("3", false)},
           {4, "0", "4-6", "2420000", "871", caches("4", true)},
           {5, "1", "4-6", "2420000", "871", caches("5", true)},
           {6, "2", "4-6", "2420000", "871", caches("6", true)},
           {7, "0", "7", "3050000", "1024", caches("7", true)},
       }) {
    addCpu(tree, cpu);
  }
  addCpuRootFiles(tree, "0-7");
  // One policy per cluster, named after its first CPU, so policy numbers have gaps. The mean is
  // taken over policies: (1800000 + 1000000 + 600000) / 3 is 1133333 kHz, written as 1133.
  // Weighting by CPU count would give 1350 instead.
  addPolicy(tree, 0, "1800000");
  addPolicy(tree, 4, "1000000");
  addPolicy(tree, 7, "600000");

  const std::string mmc = "devices/platform/fe2c0000.mmc/mmc_host/mmc0/mmc0:0001";
  // This stat has 15 numbers where the laptop's has 17. The two counters used lie among the first
  // seven, so a reader must not insist on a fixed length.
  addDisk(tree, mmc, "mmcblk0", "179:0",
          "   12000     3000   960000     5000     8000     9000   640000    20000        0    "
          "15000    25000        0        0        0        0");
  addBlock(tree, mmc + "/block/mmcblk0/mmcblk0p1", "mmcblk0p1", "179:1",
           "     100        0     4000       10        0        0        0        0        0       "
           "20       10        0        0        0        0",
           true);
  addBlock(tree, mmc + "/block/mmcblk0/mmcblk0p2", "mmcblk0p2", "179:2",
           "   11900     3000   956000     4990     8000     9000   640000    20000        0    "
           "14980    24990        0        0        0        0",
           true);
  // A stick that has never been written to: its zero is reported as a value, and the disk keeps
  // its line.
  addDisk(tree, "devices/platform/usb/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0", "sda", "8:0",
          "     120        0     4096       60        0        0        0        0        0       "
          "80       60        0        0        0        0");
  addBlock(tree, "devices/virtual/block/zram0", "zram0", "254:0",
           "    4021        0    32168        3    12044        0    96352       31        0      "
           "60       34        0        0        0        0");
  addBlock(tree, "devices/virtual/block/ram0", "ram0", "1:0",
           "       0        0        0        0        0        0        0        0        0       "
           " 0        0        0        0        0        0");
  addBlock(tree, "devices/virtual/block/loop0", "loop0", "7:0",
           "       0        0        0        0        0        0        0        0        0       "
           " 0        0        0        0        0        0");

  tree.write("proc/uptime", "86400.00 600000.00\n");
  // The ninth number, 77, is guest time, which the kernel already counts as user time. It is left
  // out of the total: 900+400+19900+45+13+20 = 21278. Adding it would give 21355.
  tree.write("proc/stat",
             "cpu  900 0 400 19900 45 13 20 0 77 0\n"
             "cpu0 100 0 50 2500 5 1 2 0 0 0\n"
             "cpu1 100 0 50 2500 5 1 2 0 0 0\n"
             "cpu2 100 0 50 2500 5 1 2 0 0 0\n"
             "cpu3 100 0 50 2500 5 1 2 0 0 0\n"
             "cpu4 100 0 50 2500 5 1 2 0 0 0\n"
             "cpu5 100 0 50 2500 5 1 2 0 0 0\n"
             "cpu6 100 0 50 2500 5 1 2 0 0 0\n"
             "cpu7 200 0 50 2400 10 6 6 0 0 0\n"
             "intr 99887766 0 0\n");
  // There is no SReclaimable line, so the last memory field is Cached alone, 2101232. A missing
  // part counts as zero and does not suppress the record.
  tree.write("proc/meminfo",
             "MemTotal:        8029856 kB\n"
             "MemFree:         3012200 kB\n"
             "MemAvailable:    5120344 kB\n"
             "Buffers:          120000 kB\n"
             "Cached:          2101232 kB\n"
             "SwapTotal:       4014924 kB\n"
             "SwapFree:        4014924 kB\n");
  tree.write("proc/loadavg", "0.10 0.20 0.30 1/312 2211\n");
  // None of these lines holds "cpu MHz". "CPU part" and BogoMIPS must not be mistaken for a clock.
  tree.write("proc/cpuinfo",
             "processor\t: 0\nBogoMIPS\t: 48.00\nCPU part\t: 0xd05\n\n"
             "processor\t: 7\nBogoMIPS\t: 48.00\nCPU part\t: 0xd0b\n\n");
  tree.write("proc/net/route",
             std::string(kRouteHeading) +
                 "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                 "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
  tree.write("proc/net/dev",
             std::string(kNetDevHeading) +
                 "    lo:    4000      40    0    0    0     0          0         0     4000      "
                 "40    0    0    0     0       0          0\n"
                 "  eth0: 5555555    6000    0    0    0     0          0        12   444444    "
                 "3000    0    0    0     0       0          0\n"
                 " wlan0:       0       0    0    0    0     0          0         0        0       "
                 "0    0    0    0     0       0          0\n");
  addInterface(tree, "lo", "unknown", false);
  addInterface(tree, "eth0", "up", true);
  // A hardware interface that is down, with no route and no traffic, is still listed; its fields
  // read down, 0 and 1.
  addInterface(tree, "wlan0", "down", true);

  // Without a udev file there is no memory clock, and its line is missing altogether instead of
  // showing a zero.
  EXPECT_EQ(snapshot(tree),
            "schema\tactivity-resources\t1\n"
            "sample\t86400.00\n"
            "cpu\tcpu\t21278\t19945\n"
            "cpu\tcpu0\t2658\t2505\n"
            "cpu\tcpu1\t2658\t2505\n"
            "cpu\tcpu2\t2658\t2505\n"
            "cpu\tcpu3\t2658\t2505\n"
            "cpu\tcpu4\t2658\t2505\n"
            "cpu\tcpu5\t2658\t2505\n"
            "cpu\tcpu6\t2658\t2505\n"
            "cpu\tcpu7\t2672\t2410\n"
            "cpu-topo\t0\tlowpower\t0-7\t0-3\t0\t1800000\n"
            "cpu-topo\t1\tlowpower\t0-7\t0-3\t1\t1800000\n"
            "cpu-topo\t2\tlowpower\t0-7\t0-3\t2\t1800000\n"
            "cpu-topo\t3\tlowpower\t0-7\t0-3\t3\t1800000\n"
            "cpu-topo\t4\tefficiency\t0-7\t4-6\t0\t2420000\n"
            "cpu-topo\t5\tefficiency\t0-7\t4-6\t1\t2420000\n"
            "cpu-topo\t6\tefficiency\t0-7\t4-6\t2\t2420000\n"
            "cpu-topo\t7\tperformance\t0-7\t7\t0\t3050000\n"
            "memory\t8029856\t5120344\t4014924\t4014924\t2101232\n"
            "tasks\t1\t312\n"
            "network\teth0\t5555555\t444444\tup\t1\t1\n"
            "network\twlan0\t0\t0\tdown\t0\t1\n"
            "disk\t179:0\tmmcblk0\t960000\t640000\n"
            "disk\t8:0\tsda\t4096\t0\n"
            "frequency\tcpu\t1133\tMHz\n");
}

// A desktop without capacities or core-type lists: four performance cores
// with SMT siblings and four efficiency cores told apart by their maximum
// clocks; NVMe and SATA disks with partitions next to loop, zram and
// device-mapper devices; a wired and a wireless interface with a default
// route each, and a bridge.
TEST(WholeMachine, DesktopByMaximumFrequency) {
  FixtureTree tree;
  auto caches = [](const char* core, const char* l2) {
    return std::vector<Cache>{{"1", "Data", core},
                              {"1", "Instruction", core},
                              {"2", "Unified", l2},
                              {"3", "Unified", "0-11"}};
  };
  // With neither capacities nor core-type lists, the maximum clock decides. 4900000 stays in the
  // same class as 5000000, since the small spread between good cores is not a class of its own,
  // while 3800000 falls to efficiency. cpu12 is an extra CPU that the next step takes offline.
  for (const Cpu& cpu : std::vector<Cpu>{
           {0, "0", "0-1", "5000000", "", caches("0-1", "0-1")},
           {1, "0", "0-1", "5000000", "", caches("0-1", "0-1")},
           {2, "4", "2-3", "5000000", "", caches("2-3", "2-3")},
           {3, "4", "2-3", "5000000", "", caches("2-3", "2-3")},
           {4, "8", "4-5", "4900000", "", caches("4-5", "4-5")},
           {5, "8", "4-5", "4900000", "", caches("4-5", "4-5")},
           {6, "12", "6-7", "4900000", "", caches("6-7", "6-7")},
           {7, "12", "6-7", "4900000", "", caches("6-7", "6-7")},
           {8, "16", "8-11", "3800000", "", caches("8", "8-11")},
           {9, "17", "8-11", "3800000", "", caches("9", "8-11")},
           {10, "18", "8-11", "3800000", "", caches("10", "8-11")},
           {11, "19", "8-11", "3800000", "", caches("11", "8-11")},
           {12, "20", "12", "3800000", "", caches("12", "12")},
       }) {
    addCpu(tree, cpu);
  }
  // Replaces the "1" that addCpu wrote, so this has to come after the loop. cpu12 keeps its full
  // topology directory, and only this file leaves it out of the records.
  tree.write(kCpuRoot + "cpu12/online", "0\n");
  addCpuRootFiles(tree, "0-11");
  const char* currents[] = {"4800000", "4800000", "800000",  "800000",  "800000",  "800000",
                            "800000",  "800000",  "1000000", "1000000", "1000000", "1000000"};
  for (int policy = 0; policy < 12; ++policy) addPolicy(tree, policy, currents[policy]);
  // The offline CPU's policy has no current frequency.
  tree.write(kCpuRoot + "cpufreq/policy12/scaling_governor", "powersave\n");

  const std::string nvme = "devices/pci0000:00/0000:00:01.1/0000:01:00.0/nvme/nvme0";
  addDisk(tree, nvme, "nvme0n1", "259:0",
          "  523456   120345 98765432   234567  1234567   654321 123456789  3456789        0  "
          "1234567  3691356    45678        0 876543210    12345    67890     2345");
  // The partitions' names and numbers run on from the disk's, which is 259:0, so neither a minor
  // number nor a trailing digit is enough to tell a partition: nvme0n1 itself ends in a digit.
  for (int p = 1; p <= 3; ++p) {
    const std::string name = "nvme0n1p" + std::to_string(p);
    addBlock(
        tree, nvme + "/block/nvme0n1/" + name, name, "259:" + std::to_string(p),
        "     100        0     8000       10       20        0      160        2        0      "
        "30       12        0        0        0        0        0        0",
        true);
  }
  const std::string sata = "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
  addDisk(tree, sata, "sda", "8:0",
          "   34567     1234  5678901    45678    23456     7890  3456789    56789        0    "
          "67890   102467        0        0        0        0     1234      567");
  for (int p = 1; p <= 2; ++p) {
    const std::string name = "sda" + std::to_string(p);
    addBlock(tree, sata + "/block/sda/" + name, name, "8:" + std::to_string(p),
             "   17000      600  2800000    22000    11000     3900  1700000    28000        0    "
             "33000    50000        0        0        0        0        0        0",
             true);
  }
  addDisk(tree, "devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0", "sdb", "8:16",
          "     512        0    20480      100        0        0        0        0        0      "
          "120      100        0        0        0        0        0        0");
  for (int n = 0; n < 3; ++n) {
    const std::string name = "loop" + std::to_string(n);
    addBlock(
        tree, "devices/virtual/block/" + name, name, "7:" + std::to_string(n),
        "      52        0     2140       12        0        0        0        0        0      "
        "24       12        0        0        0        0        0        0");
  }
  addBlock(tree, "devices/virtual/block/zram0", "zram0", "252:0",
           "    4021        0    32168        3    12044        0    96352       31        0      "
           "60       34        0        0        0        0        0        0");
  // A device-mapper volume stacked on real disks. Its traffic reaches those disks as well, so a
  // line for it would count the same sectors again.
  addBlock(tree, "devices/virtual/block/dm-0", "dm-0", "253:0",
           "   30000        0  5600000    40000    20000        0  3400000    50000        0    "
           "60000    90000        0        0        0        0        0        0");
  tree.write("sys/devices/virtual/block/dm-0/dm/name", "cryptroot\n");

  tree.write("proc/uptime", "100000.01 1100000.50\n");
  std::string stat = "cpu  9600 200 4800 364000 1000 260 180 0 0 0\n";
  // cpu0 has 7 in the eighth column, stolen time, and this one does belong in the total: 31677
  // against 31670 for cpu1 to cpu7, whose other columns are the same.
  stat += "cpu0 1000 20 500 30000 100 30 20 7 0 0\n";
  for (int cpu = 1; cpu < 8; ++cpu) {
    stat += "cpu" + std::to_string(cpu) + " 1000 20 500 30000 100 30 20 0 0 0\n";
  }
  // These CPUs reach the same total of 31670 with more idle time: 31000 + 50 = 31050. The offline
  // cpu12 has no line here, so it has no cpu record either.
  for (int cpu = 8; cpu < 12; ++cpu) {
    stat += "cpu" + std::to_string(cpu) + " 400 10 200 31000 50 5 5 0 0 0\n";
  }
  stat += "intr 55555555 0 0\nctxt 77777777\n";
  tree.write("proc/stat", stat);
  tree.write("proc/meminfo",
             "MemTotal:       65777332 kB\n"
             "MemFree:        40000000 kB\n"
             "MemAvailable:   51234567 kB\n"
             "Buffers:          500000 kB\n"
             "Cached:         10123456 kB\n"
             "SwapCached:         1024 kB\n"
             "SwapTotal:      16777212 kB\n"
             "SwapFree:       16000000 kB\n"
             "SReclaimable:     876544 kB\n");
  tree.write("proc/loadavg", "2.15 1.98 1.70 5/2345 123456\n");
  tree.write("proc/cpuinfo", "processor\t: 0\ncpu MHz\t\t: 4800.000\n\n");
  // Two interfaces have a default route, and the lower metric wins: enp5s0 with 100 is marked 1,
  // and wlp4s0 with 600 gets 0 although its route is listed first.
  tree.write("proc/net/route",
             std::string(kRouteHeading) +
                 "wlp4s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                 "enp5s0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                 "enp5s0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                 "wlp4s0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
                 "br0\t00C8A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  // The first counter, 987654321098, does not fit in 32 bits and has to come out in full. The
  // network records follow the order of these lines, with "lo" left out from between its
  // neighbours.
  tree.write("proc/net/dev",
             std::string(kNetDevHeading) +
                 "enp5s0: 987654321098 812345678    0    0    0     0          0     12345 "
                 "12345678901 345678901    0    0    0     0       0          0\n"
                 "    lo: 1234567   12345    0    0    0     0          0         0  1234567   "
                 "12345    0    0    0     0       0          0\n"
                 "wlp4s0: 1234567    2345    0    0    0     0          0         0   765432    "
                 "1234    0    0    0     0       0          0\n"
                 "   br0:       0       0    0    0    0     0          0         0     1180      "
                 "14    0    0    0     0       0          0\n");
  addInterface(tree, "lo", "unknown", false);
  addInterface(tree, "enp5s0", "up", true);
  addInterface(tree, "wlp4s0", "up", true);
  addInterface(tree, "br0", "down", false);
  tree.write("sys/class/net/br0/bridge/stp_state", "0\n");
  // Slots 0 and 2 are empty. The configured speed of 0 in slot 0 must not count, or it would be
  // the lowest. Of the two fitted modules the slower one sets the result: 3200, not 3600.
  tree.write("udev",
             "E:MEMORY_DEVICE_0_PRESENT=0\n"
             "E:MEMORY_DEVICE_0_CONFIGURED_SPEED_MTS=0\n"
             "E:MEMORY_DEVICE_1_PRESENT=1\n"
             "E:MEMORY_DEVICE_1_SPEED_MTS=3600\n"
             "E:MEMORY_DEVICE_1_CONFIGURED_SPEED_MTS=3600\n"
             "E:MEMORY_DEVICE_2_PRESENT=0\n"
             "E:MEMORY_DEVICE_3_PRESENT=1\n"
             "E:MEMORY_DEVICE_3_SPEED_MTS=3600\n"
             "E:MEMORY_DEVICE_3_CONFIGURED_SPEED_MTS=3200\n");

  // The disks come out as nvme0n1, sda, sdb, so 259:0 stands before 8:0 and the lines are not in
  // numeric order of device numbers. The loop, zram and device-mapper devices and the five
  // partitions add nothing.
  EXPECT_EQ(snapshot(tree),
            "schema\tactivity-resources\t1\n"
            "sample\t100000.01\n"
            "frequency\tmemory\t3200\tMT/s\n"
            "cpu\tcpu\t380040\t365000\n"
            "cpu\tcpu0\t31677\t30100\n"
            "cpu\tcpu1\t31670\t30100\n"
            "cpu\tcpu2\t31670\t30100\n"
            "cpu\tcpu3\t31670\t30100\n"
            "cpu\tcpu4\t31670\t30100\n"
            "cpu\tcpu5\t31670\t30100\n"
            "cpu\tcpu6\t31670\t30100\n"
            "cpu\tcpu7\t31670\t30100\n"
            "cpu\tcpu8\t31670\t31050\n"
            "cpu\tcpu9\t31670\t31050\n"
            "cpu\tcpu10\t31670\t31050\n"
            "cpu\tcpu11\t31670\t31050\n"
            "cpu-topo\t0\tperformance\t0-11\t0-1\t0\t5000000\n"
            "cpu-topo\t1\tperformance\t0-11\t0-1\t0\t5000000\n"
            "cpu-topo\t2\tperformance\t0-11\t2-3\t4\t5000000\n"
            "cpu-topo\t3\tperformance\t0-11\t2-3\t4\t5000000\n"
            "cpu-topo\t4\tperformance\t0-11\t4-5\t8\t4900000\n"
            "cpu-topo\t5\tperformance\t0-11\t4-5\t8\t4900000\n"
            "cpu-topo\t6\tperformance\t0-11\t6-7\t12\t4900000\n"
            "cpu-topo\t7\tperformance\t0-11\t6-7\t12\t4900000\n"
            "cpu-topo\t8\tefficiency\t0-11\t8-11\t16\t3800000\n"
            "cpu-topo\t9\tefficiency\t0-11\t8-11\t17\t3800000\n"
            "cpu-topo\t10\tefficiency\t0-11\t8-11\t18\t3800000\n"
            "cpu-topo\t11\tefficiency\t0-11\t8-11\t19\t3800000\n"
            "memory\t65777332\t51234567\t16777212\t16000000\t11000000\n"
            "tasks\t5\t2345\n"
            "network\tenp5s0\t987654321098\t12345678901\tup\t1\t1\n"
            "network\twlp4s0\t1234567\t765432\tup\t0\t1\n"
            "network\tbr0\t0\t1180\tdown\t0\t0\n"
            "disk\t259:0\tnvme0n1\t98765432\t123456789\n"
            "disk\t8:0\tsda\t5678901\t3456789\n"
            "disk\t8:16\tsdb\t20480\t0\n"
            "frequency\tcpu\t1533\tMHz\n");
}

}  // namespace
}  // namespace vantrel::test
