// SPDX-License-Identifier: MIT
// The resources snapshot end to end: small fixture trees run through the binary.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/harness.h"
#include "support/record_widths.h"

namespace vantrel::test {
namespace {

using namespace std::string_literals;

// Builds fake proc and sys trees, starts the program on them and compares its tab-separated
// records byte for byte with literals. The one-shot tests go through snapshotOf, which also checks
// the exit status, an empty error stream and the record format. The reader tests keep one process
// alive, or feed it several requests at once, to see which inputs are read again and which are
// remembered. Two tests run on the real machine, where values are unknown, so they compare only
// the order, widths and identifying fields of records.
const char* const kHead = "schema\tactivity-resources\t1\nsample\t0\n";
// The memory record is printed even when nothing could be read, with zeros in its five value
// fields, so the expected texts of nearly empty trees are built around it.
const char* const kNoMemory = "memory\t0\t0\t0\t0\t0\n";

// The checks here are EXPECT and not ASSERT because a fatal gtest assertion can only be used in a
// function returning void. After a failed check the output is still returned, so the caller's
// comparison then shows the whole text.
std::string snapshotOf(const FixtureTree& tree) {
  RunResult result = run("--activity-resources", fixtureEnvironment(tree));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(wellFormed(result.out)) << result.out;
  return result.out;
}

// A laptop-sized machine: two CPUs, a wired and a wireless interface with two
// default routes, a bridge, one disk, one cpufreq policy and two memory modules.
const char* const kMachine = R"(
  proc/uptime: 350.47 234.90\n
  proc/stat: cpu  10 0 5 100 4 1 1 0 0 0\ncpu0 5 0 2 50 2 0 1 0 0 0\ncpu1 5 0 3 50 2 1 0 0 0 0\nintr 1 2 3\ncpu2 1 1 1 1 1 1 1 1\n
  proc/meminfo: MemTotal:  812 kB\nMemFree: 100 kB\nMemAvailable: 500 kB\nCached: 100 kB\nSwapTotal: 64 kB\nSwapFree: 32 kB\nSReclaimable: 20 kB\n
  proc/loadavg: 0.00 0.01 0.05 3/512 7\n
  proc/net/route: Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\nwlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\neth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\neth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n
  proc/net/dev: Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n    lo: 3267 29 0 0 0 0 0 0 3267 29 0 0 0 0 0 0\n  eth0: 13039642 405 0 0 0 0 0 0 24546 286 0 0 0 0 0 0\n wlan0: 900 9 0 0 0 0 0 0 800 8 0 0 0 0 0 0\n   br0: 70 1 0 0 0 0 0 0 60 1 0 0 0 0 0 0\n
  sys/class/net/eth0/operstate: up\n
  sys/class/net/eth0/device -> ../../../devices/pci0000:00/0000:00:1f.6
  sys/devices/pci0000:00/0000:00:1f.6/uevent: DRIVER=e1000e\n
  sys/class/net/wlan0/operstate: dormant\n
  sys/class/net/wlan0/device/uevent: DRIVER=iwlwifi\n
  sys/class/net/br0/operstate: down\n
  sys/devices/system/cpu/cpu0/topology/core_id: 0\n
  sys/devices/system/cpu/cpu1/topology/core_id: 1\n
  sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq: 2400000\n
  sys/class/block/sda/device/uevent:
  sys/class/block/sda/dev: 8:0\n
  sys/class/block/sda/stat: 1 2 3 4 5 6 7 8 9 10 11\n
  udev: E:MEMORY_DEVICE_0_CONFIGURED_SPEED_MTS=3200\nE:MEMORY_DEVICE_1_CONFIGURED_SPEED_MTS=2933\nE:MEMORY_DEVICE_0_SPEED_MTS=3600\n
)";

// The cpu total sums the first eight columns and the second figure is the fourth plus the fifth:
// 10+0+5+100+4+1+1+0 = 121 and 100+4 = 104. The cpu2 line follows intr and gives no record. The
// last memory field is Cached plus SReclaimable, 100+20 = 120. The configured 2933 is reported,
// not the plain 3600. eth0 takes the default route with metric 100 against 600, although wlan0 is
// listed first, and lo is left out. Disk figures are the third and seventh stat columns.
TEST(ResourcesSnapshot, SmallMachineInFixedOrder) {
  FixtureTree tree;
  tree.apply(kMachine);
  EXPECT_EQ(snapshotOf(tree),
            "schema\tactivity-resources\t1\n"
            "sample\t350.47\n"
            "frequency\tmemory\t2933\tMT/s\n"
            "cpu\tcpu\t121\t104\n"
            "cpu\tcpu0\t60\t52\n"
            "cpu\tcpu1\t61\t52\n"
            "cpu-topo\t0\tperformance\t0\t0\t0\t0\n"
            "cpu-topo\t1\tperformance\t1\t1\t1\t0\n"
            "memory\t812\t500\t64\t32\t120\n"
            "tasks\t3\t512\n"
            "network\teth0\t13039642\t24546\tup\t1\t1\n"
            "network\twlan0\t900\t800\tdormant\t0\t1\n"
            "network\tbr0\t70\t60\tdown\t0\t0\n"
            "disk\t8:0\tsda\t3\t7\n"
            "frequency\tcpu\t2400\tMHz\n");
}

// A trailing slash in a fixture line makes a directory, so both roots exist but hold no files.
// Record groups without input are left out whole, while the schema, a sample of 0 and the zero
// memory record remain.
TEST(ResourcesSnapshot, NothingToReadGivesThreeLines) {
  FixtureTree tree;
  tree.apply("proc/\nsys/\n");
  EXPECT_EQ(snapshotOf(tree), std::string(kHead) + kNoMemory);
}

// Each case is a tree that is otherwise empty and the records it must give
// between the framing lines and the memory record, or after it.
struct BadInputCase {
  const char* name;
  // Fixture lines end at a real line feed, while a backslash followed by n inside a line becomes a
  // line feed in the file's content. That is why ordinary literals here write the backslash twice
  // and raw literals write it once.
  const char* tree;
  // Both strings hold complete records with their line feeds, and are empty when the input yields
  // no record.
  const char* before;  // records before "memory"
  const char* after;   // records after "memory"
};

TEST(ResourcesSnapshot, BadInputGivesTheFallbacks) {
  // A counter that does not parse as a whole counts as 0 and keeps its column: "1 x 3 4 -5 6 7 8
  // 9" gives 1+0+3+4+0+6+7+8 = 29, with 4+0 = 4 as the second figure. Trailing bytes spoil a
  // number too, so 1, 4 and 5 drop out of the binary case and 2+3+6+7+8 = 26 remains. The rate of
  // 3000000 GT/s fits in 32 bits by itself, but as 3000000000 MT/s it passes the limit. Among the
  // malformed interface lines only eth9 has a usable name and all its columns, even without a
  // final line feed.
  const BadInputCase cases[] = {
      {"stat is a directory", "proc/stat/", "", ""},
      {"stat is empty", "proc/stat:", "", ""},
      {"stat is binary", R"(proc/stat: \x7fELF\x02\x01\0\0\ncpu 1 2 3\n)", "", ""},
      {"stat without cpu lines first", "proc/stat: intr 1\\ncpu 1 1 1 1 1 1 1 1\\n", "", ""},
      {"empty line ends the cpu lines", "proc/stat: cpu 1 1\\n\\ncpu0 1 1\\n", "cpu\tcpu\t2\t0\n",
       ""},
      {"truncated cpu line", "proc/stat: cpu 1 2 3 4 5 6 7 8\\ncpu0 1 2",
       "cpu\tcpu\t36\t9\ncpu\tcpu0\t3\t0\n", ""},
      {"non-numeric counters", "proc/stat: cpu 1 x 3 4 -5 6 7 8 9\\ncpu0 a b c d\\n",
       "cpu\tcpu\t29\t4\ncpu\tcpu0\t0\t0\n", ""},
      {"binary bytes inside a cpu line", "proc/stat: cpu 1\\x01 2 3 4\\xff 5\\0 6 7 8\\n",
       "cpu\tcpu\t26\t0\n", ""},
      {"meminfo is a directory", "proc/meminfo/", "", ""},
      {"loadavg is empty", "proc/loadavg:", "", ""},
      {"loadavg with three words", "proc/loadavg: 0.00 0.01 0.05\\n", "", ""},
      {"loadavg without a slash", "proc/loadavg: 0.00 0.01 0.05 3 7\\n", "", ""},
      {"loadavg split over lines", "proc/loadavg: 0.00 0.01 0.05\\n3/512 7\\n", "", ""},
      {"loadavg with an empty total", "proc/loadavg: 0.00 0.01 0.05 3/ 7", "", "tasks\t3\t\n"},
      {"uptime that is no number", "proc/uptime: up 3 days\\n", "", ""},
      {"udev data is a directory", "udev/", "", ""},
      {"udev rate that overflows", "udev: E:MEMORY_DEVICE_0_SPEED_GTS=3000000\\n", "", ""},
      {"net/dev with only its headings", "proc/net/dev: a\\nb\\n", "", ""},
      {"net/dev heading lines are skipped whatever they hold",
       "proc/net/dev: eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\\n"
       "eth1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\\n",
       "", ""},
      {"malformed net/dev lines are skipped",
       R"(proc/net/dev: h\nh\neth0 1 2\nshort: 1 2 3\n\x01\xff:\0\n:  1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\na\tb: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n../x: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\neth9: 5 2 3 4 5 6 7 8 6 10 11 12 13 14 15 16)",
       "", "network\teth9\t5\t6\tunknown\t0\t0\n"},
  };
  for (const auto& c : cases) {
    FixtureTree tree;
    // The two empty directories come first, so the case's own line supplies the only file contents
    // in the tree.
    tree.apply(std::string("proc/\nsys/\n") + c.tree);
    EXPECT_EQ(snapshotOf(tree), std::string(kHead) + c.before + kNoMemory + c.after) << c.name;
  }
}

// A rate in MT/s past the signed 32-bit range is unknown, never its low bits
// (4294970496 = 2^32 + 3200 would read as a plausible 3200).
TEST(ResourcesSnapshot, MemoryRatesOnBothSidesOfThe32BitLimit) {
  struct Case {
    const char* udev;
    // Empty when the rate must be dropped, in which case no frequency record appears at all.
    const char* record;
  } cases[] = {
      {"E:MEMORY_DEVICE_0_SPEED_MTS=2147483647\\n", "frequency\tmemory\t2147483647\tMT/s\n"},
      {"E:MEMORY_DEVICE_0_SPEED_MTS=2147483648\\n", ""},
      {"E:MEMORY_DEVICE_0_SPEED_MTS=4294967295\\n", ""},
      {"E:MEMORY_DEVICE_0_SPEED_MTS=4294970496\\n", ""},
      {"E:MEMORY_DEVICE_0_SPEED_MTS=18446744073709551615\\n", ""},
      {"E:MEMORY_DEVICE_0_CONFIGURED_SPEED_MTS=4294970496\\nE:MEMORY_DEVICE_0_SPEED_MTS=3600\\n",
       "frequency\tmemory\t3600\tMT/s\n"},
      {"E:MEMORY_DEVICE_0_CONFIGURED_SPEED_MTS=4294969696\\n"
       "E:MEMORY_DEVICE_1_CONFIGURED_SPEED_MTS=2400\\n",
       "frequency\tmemory\t2400\tMT/s\n"},
  };
  // The limit lies between 2147483647, which is printed, and 2147483648, which is not. An
  // overflowing configured rate counts as absent: device 0 then falls back to its plain 3600,
  // where the low bits would have given 3200. In the last case the overflowing module is passed
  // over and the other module's 2400 is reported.
  for (const auto& c : cases) {
    FixtureTree tree;
    tree.apply(std::string("proc/\nsys/\nudev: ") + c.udev);
    EXPECT_EQ(snapshotOf(tree), std::string(kHead) + c.record + kNoMemory) << c.udev;
  }
}

// Each line is about 200000 bytes long, so it cannot be assumed to fit in one buffer. With all
// columns at 1 the expected figures are 8 for the eight summed columns and 2 for the fourth and
// fifth.
TEST(ResourcesSnapshot, LongCpuLinesReadOnlyTheirFirstEightColumns) {
  std::string line = "cpu";
  for (int i = 0; i < 100000; ++i) line += " 1";
  FixtureTree tree;
  tree.apply("proc/\nsys/\n");
  // Dropping the first three characters keeps the blank before the first number, so the result
  // starts with "cpu0 1 1".
  std::string perCpu = "cpu0" + line.substr(3);
  // The second long line shows that the unread rest of the first is skipped up to its line feed
  // and not taken for a new line. write() gets the content as it is, with real line feeds, unlike
  // the escaped text given to apply().
  tree.write("proc/stat", line + "\n" + perCpu + "\nintr 0\n");
  EXPECT_EQ(snapshotOf(tree), std::string(kHead) + "cpu\tcpu\t8\t2\ncpu\tcpu0\t8\t2\n" + kNoMemory);
}

// The one-line files are read up to their first line feed, however many reads
// that takes, and nothing after it counts.
TEST(ResourcesSnapshot, OneLineFilesLongerThanAPageAreReadToTheirLineFeed) {
  // One word of 100000 digits is longer than a 4096-byte page, so a reader that stops after one
  // page-sized read would cut it short and the comparison would fail.
  const std::string longWord(100000, '7');
  FixtureTree tree;
  tree.apply(R"(
    proc/net/dev: h\nh\neth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n
    sys/class/net/eth0/
  )");
  // The sample is the first word, 1.5. The 70000 blanks push the line feed far away, and neither
  // 2.5 after them nor 9.9 on the next line may be taken instead.
  tree.write("proc/uptime", "1.5" + std::string(70000, ' ') + "2.5\n9.9\n");
  // The task counts come from the fourth word, split at its slash into 3 and the long number. The
  // second line also holds words with slashes, which must not be used.
  tree.write("proc/loadavg", "0.00 0.01 0.05 3/" + longWord + " 7\n1/2 3 4 5/6\n");
  tree.write("sys/class/net/eth0/operstate", longWord + "\ndown\n");
  // The s suffix makes the first operand a std::string, without which the literal and the pointer
  // kNoMemory could not be added. In the network record 1 and 9 are the first and ninth columns of
  // the eth0 line, followed by the state in full length.
  EXPECT_EQ(snapshotOf(tree), "schema\tactivity-resources\t1\nsample\t1.5\n"s + kNoMemory +
                                  "tasks\t3\t" + longWord + "\nnetwork\teth0\t1\t9\t" + longWord +
                                  "\t0\t0\n");
}

TEST(ResourcesSnapshot, InterfaceStateIsMadeFieldSafe) {
  struct Case {
    const char* name;
    const char* operstate;  // a fixture line for sys/class/net/eth0/operstate
    // A std::string and not a pointer, because the last case holds a zero byte that would end a C
    // string early.
    std::string state;
  } cases[] = {
      {"a word", "operstate: up\\n", "up"},
      {"tabs and carriage returns", "operstate: \\tup\\tand\\rrunning\\r\\nsecond\\n",
       "up and running"},
      {"an empty file", "operstate:", "unknown"},
      {"a blank first line", "operstate: \\n", ""},
      {"a directory", "operstate/", "unknown"},
      {"a dangling link", "operstate -> nowhere", "unknown"},
      {"binary bytes", "operstate: \\x01\\xff\\0x\\n", "\x01\xff\0x"s},
  };
  // Tabs and carriage returns become blanks and the ends are trimmed, so the first line of the
  // second case reads "up and running". A file with a blank first line gives an empty state, while
  // an empty file, a directory or a dangling link gives "unknown". Other binary bytes pass through
  // unchanged, since they cannot break the tab-separated format.
  for (const auto& c : cases) {
    FixtureTree tree;
    tree.apply(R"(
      proc/net/dev: h\nh\neth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n
      sys/class/net/eth0/
    )");
    // This second apply adds to the same tree, so the interface directory and the net/dev file
    // from the first one stay in place.
    tree.apply(std::string("sys/class/net/eth0/") + c.operstate);
    // Appended piece by piece: g++ 12 warns falsely (-Wstringop-overflow) on
    // the chain of + in a link-time optimised build.
    std::string expected(kHead);
    expected.append(kNoMemory).append("network\teth0\t1\t9\t").append(c.state).append("\t0\t0\n");
    EXPECT_EQ(snapshotOf(tree), expected) << c.name;
  }
}

TEST(ResourcesSnapshot, DefaultRouteAndDeviceBackedFlags) {
  // In the flags column bit 0001 means the route is up and 0002 that it uses a gateway. A default
  // route needs the up bit and a zero destination and mask, so in the second case eth1 loses with
  // 0002 despite its metric of 0, and eth0 wins with 0001 and metric 9. The device flag depends on
  // device/uevent being there, whatever it is: an empty file or a directory gives 1, a bare device
  // directory or a dangling link gives 0.
  struct Case {
    const char* name;
    const char* routes;  // lines after the heading
    const char* device;  // a fixture line below sys/class/net/eth1
    // A short form with one line per interface: name, default route flag, device flag. The loop
    // below widens it to full records.
    const char* expected;
  } cases[] = {
      {"equal metrics keep the first route",
       R"(eth1\t00000000\t01\t0003\t0\t0\t5\t00000000\neth0\t00000000\t01\t0003\t0\t0\t5\t00000000\n)",
       "device/uevent:", "eth0\t0\t0\neth1\t1\t1\n"},
      {"a route that is down is no default",
       R"(eth1\t00000000\t01\t0002\t0\t0\t0\t00000000\neth0\t00000000\t01\t0001\t0\t0\t9\t00000000\n)",
       "device/", "eth0\t1\t0\neth1\t0\t0\n"},
      {"a network route is no default", R"(eth1\t0000A8C0\t00\t0001\t0\t0\t0\t00FFFFFF\n)",
       "device -> ../missing", "eth0\t0\t0\neth1\t0\t0\n"},
      {"a directory where uevent should be", R"(eth1\t00000000\t01\t0003\t0\t0\t0\t00000000\n)",
       "device/uevent/", "eth0\t0\t0\neth1\t1\t1\n"},
  };
  for (const auto& c : cases) {
    FixtureTree tree;
    tree.apply(
        "proc/net/dev: h\\nh\\neth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\\n"
        "eth1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\\n");
    // The first line of the route table is its heading, so the routes of the case must come after
    // one.
    tree.apply(std::string("proc/net/route: Iface Destination\\n") + c.routes);
    tree.apply(std::string("sys/class/net/eth1/") + c.device);
    std::string expected = std::string(kHead) + kNoMemory;
    for (const auto& line : lines(c.expected)) {
      // The three short fields are spread around the parts shared by both interfaces: counters 1
      // and 9, and the state "unknown", since no operstate file exists.
      auto parts = fields(line);
      expected += "network\t" + parts[0] + "\t1\t9\tunknown\t" + parts[1] + "\t" + parts[2] + "\n";
    }
    EXPECT_EQ(snapshotOf(tree), expected) << c.name;
  }
}

// The record groups of this machine's own snapshot: each line has its tag's
// field count, and the groups come in their fixed order.
TEST(ResourcesSnapshot, RealMachineIsWellFormedAndInOrder) {
  // The empty environment leaves out the fixture paths, so the program reads the machine it runs
  // on.
  RunResult result = run("--activity-resources", {});
  ASSERT_EQ(result.status, 0);
  ASSERT_TRUE(wellFormed(result.out));
  // The tag "frequency" is used by two groups, memory near the start and cpu at the end, so each
  // has its own entry, joined with its second field.
  const char* const order[] = {"schema", "sample", "frequency memory", "cpu",  "cpu-topo",
                               "memory", "tasks",  "network",          "disk", "frequency cpu"};
  // The position only moves forward. Repeated records stay on their entry and absent groups are
  // stepped over, but a group that returns too late runs off the end: a cpu line after a network
  // line moves from 7 to 10 and fails.
  std::size_t position = 0;
  int memoryRecords = 0;
  for (const auto& line : lines(result.out)) {
    auto parts = fields(line);
    std::string group = parts[0] == "frequency" ? parts[0] + " " + parts[1] : parts[0];
    while (position < std::size(order) && group != order[position]) ++position;
    ASSERT_LT(position, std::size(order)) << "out of order: " << line;
    EXPECT_EQ(parts.size(), recordWidth(parts[0])) << line;
    memoryRecords += group == "memory";
  }
  // Other groups may be missing on a given machine, but the memory record appears exactly once.
  EXPECT_EQ(memoryRecords, 1);
}

// A reader holds this machine's counter files open and reads them again at
// every request: each answer carries the records of a one-shot snapshot, the
// same CPUs, interfaces and disks with their non-counter fields, whole.
TEST(ResourcesReader, HeldCounterFilesAnswerAsAOneShotRun) {
  auto keys = [](std::string_view snapshot) {
    std::vector<std::string> result;
    for (const auto& line : lines(snapshot)) {
      auto parts = fields(line);
      // The sample line carries the uptime, which differs between two runs, so it cannot be
      // compared.
      if (parts[0] == "snapshot-end" || parts[0] == "sample") continue;
      // The tag and the fields that name a thing rather than count it.
      std::string key = parts[0] + " " + std::to_string(parts.size());
      // Only the name is kept: the counters grow and a cpu frequency may change between the runs.
      if (parts[0] == "cpu" || parts[0] == "frequency") key += " " + parts[1];
      // Fields 2 and 3 are the byte counters and are left out; 4 to 6 are the state and the two
      // flags.
      if (parts[0] == "network") key += " " + parts[1] + " " + parts[4] + parts[5] + parts[6];
      if (parts[0] == "disk") key += " " + parts[1] + " " + parts[2];
      // A topology record has no counters, so the whole line must be equal.
      if (parts[0] == "cpu-topo") key += " " + line;
      result.push_back(key);
    }
    return result;
  };
  RunResult oneShot = run("--activity-resources", {});
  ASSERT_EQ(oneShot.status, 0);
  RunOptions options;
  options.args = {"--activity-reader"};
  // All three requests are on the input from the start, and the program has to answer them in turn
  // and exit with status 0 when the input ends.
  options.input = "resources\nresources\nresources\n";
  RunResult reader = run(options);
  ASSERT_EQ(reader.status, 0);
  const std::string end = "snapshot-end\tresources\n";
  std::size_t start = 0;
  for (int answer = 0; answer < 3; ++answer) {
    const std::size_t stop = reader.out.find(end, start);
    ASSERT_NE(stop, std::string::npos) << reader.out;
    EXPECT_EQ(keys(reader.out.substr(start, stop - start)), keys(oneShot.out)) << answer;
    // The next search begins after the end marker just found, so each round looks at a fresh
    // answer and not at the first one again.
    start = stop + end.size();
  }
}

// The same process must answer both requests, since what is tested is the state it keeps between
// them.
TEST(ResourcesReader, KeepsTheMemoryRateAndRereadsTheCounters) {
  FixtureTree tree;
  tree.apply(kMachine);
  ReaderSession reader({"--activity-reader"}, fixtureEnvironment(tree));
  std::string first = reader.request("resources", "resources");
  // The rate has to be known from the first answer; otherwise the unchanged 2933 in the second
  // would prove nothing.
  ASSERT_NE(first.find("frequency\tmemory\t2933\tMT/s\n"), std::string::npos) << first;

  // The files are replaced while the reader is running, so figures kept from the first answer
  // would show up below.
  tree.apply(R"(
    udev: E:MEMORY_DEVICE_0_CONFIGURED_SPEED_MTS=1600\n
    proc/uptime: 351.00 235.00\n
    proc/stat: cpu 20 0 5 100 4 1 1 0\nintr 1\n
    proc/meminfo: MemTotal: 812 kB\nMemAvailable: 400 kB\n
    proc/loadavg: 1.00 0.01 0.05 4/513 8\n
    proc/net/dev: h\nh\n  eth0: 13039700 405 0 0 0 0 0 0 24600 286 0 0 0 0 0 0\n
    sys/class/net/eth0/operstate: down\n
  )");
  tree.remove("proc/net/route");
  // The rate stays 2933 although the udev file now says 1600, while the counters are new:
  // 20+0+5+100+4+1+1+0 = 131. Lines gone from proc/stat and net/dev take their cpu0, cpu1, wlan0
  // and br0 records with them, but the cpu-topo records stay because they come from sys. Meminfo
  // keys that are now missing give 0. With the route table removed eth0 loses its default flag and
  // keeps its device flag.
  EXPECT_EQ(reader.request("resources", "resources"),
            "schema\tactivity-resources\t1\n"
            "sample\t351.00\n"
            "frequency\tmemory\t2933\tMT/s\n"
            "cpu\tcpu\t131\t104\n"
            "cpu-topo\t0\tperformance\t0\t0\t0\t0\n"
            "cpu-topo\t1\tperformance\t1\t1\t1\t0\n"
            "memory\t812\t400\t0\t0\t0\n"
            "tasks\t4\t513\n"
            "network\teth0\t13039700\t24600\tdown\t0\t1\n"
            "disk\t8:0\tsda\t3\t7\n"
            "frequency\tcpu\t2400\tMHz\n"
            "snapshot-end\tresources\n");
  EXPECT_EQ(reader.finish().status, 0);
}

// The absence of the rate is remembered just as a value is: once an answer has gone out without
// the record, a file created afterwards does not add it.
TEST(ResourcesReader, AMemoryRateFileThatAppearsLaterIsNotRead) {
  FixtureTree tree;
  tree.apply("proc/\nsys/\n");
  ReaderSession reader({"--activity-reader"}, fixtureEnvironment(tree));
  EXPECT_EQ(reader.request("resources", "resources"),
            std::string(kHead) + kNoMemory + "snapshot-end\tresources\n");
  tree.apply("udev: E:MEMORY_DEVICE_0_SPEED_MTS=3200\\n");
  EXPECT_EQ(reader.request("resources", "resources"),
            std::string(kHead) + kNoMemory + "snapshot-end\tresources\n");
  EXPECT_EQ(reader.finish().status, 0);
}

}  // namespace
}  // namespace vantrel::test
