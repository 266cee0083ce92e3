// SPDX-License-Identifier: MIT
#include "resources/resource_parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

using namespace std::string_literals;

// A line feed ends a line rather than separating two, so "a" and "a\n" both give one line and
// empty content gives none. Empty lines in the middle are kept: "a\n\nb" gives three. A carriage
// return stays part of its line, so parsers fed from here see it.
TEST(ForEachLine, SplitsAtLineFeedsLikeGetline) {
  struct Case {
    std::string content;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}},     {"a\n", {"a"}},
      {"a", {"a"}}, {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}}, {"a\r\nb\n", {"a\r", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // The callback receives a view, and emplace_back copies it into a string of its own, so the
    // comparison after the walk does not depend on how long the view stays valid.
    forEachLine(c.content, [&](std::string_view line) {
      got.emplace_back(line);
      return true;
    });
    EXPECT_EQ(got, c.expected) << c.content;
  }
}

// The total adds eight columns and the idle time is the fourth plus the fifth: 10+0+5+100+4+1+1+0
// is 121, of which 100+4 is idle. Columns that are absent count 0, so a bare "cpu12" is still a
// CPU line. A word that is not a plain unsigned number also counts 0 but keeps its place: with x
// as the second column the sum is 1+3+4+5+6+7+8 = 34 and idle stays 4+5 = 9.
TEST(ParseCpuTimesLine, SumsColumnsOneToEightAndIdlePlusIowait) {
  struct Case {
    // A std::string, so that a row can hold a NUL byte. The s suffix matters there: without it
    // "cpu0\0 1 2" would end at the NUL and become "cpu0", which is an accepted line.
    std::string line;
    bool isCpuLine;
    // The first word must be "cpu" followed by nothing or by digits only. That keeps "cpufreq" and
    // "cpu1a" out, while blanks before the word are skipped.
    std::string name;
    // Sums wrap instead of saturating: 18446744073709551615 + 2 gives 1.
    std::uint64_t total;
    std::uint64_t idle;
  } cases[] = {
      {"cpu  10 0 5 100 4 1 1 0 0 0", true, "cpu", 121, 104},
      {"cpu0 5 0 2 50 2 0 1 0", true, "cpu0", 60, 52},
      {"cpu3 1 2 3", true, "cpu3", 6, 0},
      {"cpu4 1 2 3 4", true, "cpu4", 10, 4},
      {"cpu12", true, "cpu12", 0, 0},
      {"cpu1 1 x 3 4 5 6 7 8", true, "cpu1", 34, 9},
      {"cpu1 1 -2 3 4 5.0 6 7 8", true, "cpu1", 29, 4},
      // guest columns are never read, however large
      {"cpu1 1 1 1 1 1 1 1 1 99999999999999999999 7", true, "cpu1", 8, 2},
      // a counter beyond 64 bits does not parse and counts 0
      {"cpu1 18446744073709551616 1 0 0 0 0 0 0", true, "cpu1", 1, 0},
      // the sums are unsigned 64-bit
      {"cpu1 18446744073709551615 2 0 0 0 0 0 0", true, "cpu1", 1, 0},
      {"cpu7\t1\v2\f3 4\r", true, "cpu7", 10, 4},
      {"  cpu2 1 1 1 1 1 1 1 1", true, "cpu2", 8, 2},
      {"", false, "", 0, 0},
      {"   ", false, "", 0, 0},
      {"intr 1 2 3", false, "", 0, 0},
      {"cpufreq 1 2 3", false, "", 0, 0},
      {"cpu1a 1 2 3", false, "", 0, 0},
      {"cp 1 2 3", false, "", 0, 0},
      {"CPU0 1 2 3", false, "", 0, 0},
      {"cpu\x01 1 2"s, false, "", 0, 0},
      {"cpu0\0 1 2"s, false, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto times = parseCpuTimesLine(c.line);
    // ASSERT rather than EXPECT: a mismatch leaves the test here, so an empty result is never
    // dereferenced below. The rows after the failing one are then not run.
    ASSERT_EQ(times.has_value(), c.isCpuLine) << c.line;
    if (!times) continue;
    EXPECT_EQ(times->name, c.name) << c.line;
    EXPECT_EQ(times->total, c.total) << c.line;
    EXPECT_EQ(times->idle, c.idle) << c.line;
  }
}

// Cached and SReclaimable are summed whichever of them is present: 100 + 20 gives 120, and
// SReclaimable alone gives 20. The sum wraps at 64 bits, so 18446744073709551615 + 2 gives 1. The
// colon after a key is not required, as "SwapTotal 9" counts 9.
TEST(ParseMemoryCounters, TakesFiveValuesAndAddsReclaimableToCached) {
  struct Case {
    std::string meminfo;
    // Filled by position in the rows: total, available, swapTotal, swapFree, cache. Reordering the
    // members of the struct would silently change what every row means.
    MemoryCounters expected;
  } cases[] = {
      {"MemTotal: 812 kB\nMemFree: 1 kB\nMemAvailable: 500 kB\nCached: 100 kB\n"
       "SwapTotal: 64 kB\nSwapFree: 32 kB\nSReclaimable: 20 kB\n",
       {812, 500, 64, 32, 120}},
      {"MemTotal: 812 kB\nCached: 100 kB\n", {812, 0, 0, 0, 100}},
      {"SReclaimable: 20 kB\n", {0, 0, 0, 0, 20}},
      {"", {0, 0, 0, 0, 0}},
      {"\x01\x02\xff garbage\n\n:\nMemTotal\n", {0, 0, 0, 0, 0}},
      // the last line of a key wins; lines that do not parse are skipped
      {"MemTotal: 1 kB\nMemTotal: 2 kB\nMemAvailable: x kB\nSwapTotal 9\n", {2, 0, 9, 0, 0}},
      {"Cached: 18446744073709551615 kB\nSReclaimable: 2 kB\n", {0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    // There is no failure result: a missing key, a key without a value and empty input all leave
    // 0, so a caller cannot tell an absent counter from a zero one.
    MemoryCounters got = parseMemoryCounters(c.meminfo);
    EXPECT_EQ(got.total, c.expected.total) << c.meminfo;
    EXPECT_EQ(got.available, c.expected.available) << c.meminfo;
    EXPECT_EQ(got.swapTotal, c.expected.swapTotal) << c.meminfo;
    EXPECT_EQ(got.swapFree, c.expected.swapFree) << c.meminfo;
    EXPECT_EQ(got.cache, c.expected.cache) << c.meminfo;
  }
}

// Both halves are handed on as text and not checked as numbers, so either may be empty and "x/y/z"
// gives "x" and "y/z". Only the fourth word is looked at: three words that each hold a slash give
// no result.
TEST(ParseTaskCounts, SplitsTheFourthWordAtItsFirstSlash) {
  struct Case {
    std::string line;
    bool present;
    std::string runnable;
    std::string total;
  } cases[] = {
      {"0.00 0.01 0.05 3/512 7", true, "3", "512"},
      {"0.00 0.01 0.05 3/512", true, "3", "512"},
      {"a b c x/y/z", true, "x", "y/z"},
      {"a b c /512", true, "", "512"},
      {"a b c 3/", true, "3", ""},
      {"0.00 0.01 0.05 3 7", false, "", ""},
      {"0.00 0.01 0.05", false, "", ""},
      {"", false, "", ""},
      {"1/2 1/2 1/2", false, "", ""},
  };
  for (const auto& c : cases) {
    auto tasks = parseTaskCounts(c.line);
    ASSERT_EQ(tasks.has_value(), c.present) << c.line;
    if (!tasks) continue;
    EXPECT_EQ(tasks->runnable, c.runnable) << c.line;
    EXPECT_EQ(tasks->total, c.total) << c.line;
  }
}

// A line needs at least eight words. The second and the eighth, destination and mask, must be
// exactly "00000000"; a lone "0" is refused. The flags are hexadecimal with an optional 0x, and
// their lowest bit decides: 0001 and 0003 pass, 0002 does not.
TEST(ParseDefaultRouteLine, AcceptsOnlyDefaultRoutesThatAreUp) {
  struct Case {
    std::string line;
    bool present;
    std::string interface;
    // Read from the seventh word as unsigned decimal. A metric that does not parse drops the whole
    // line instead of counting as 0, which would make it the best route.
    std::uint64_t metric;
  } cases[] = {
      {"eth0\t00000000\t010200C0\t0003\t0\t0\t600\t00000000\t0\t0\t0", true, "eth0", 600},
      {"wlan0 00000000 0102A8C0 0001 0 0 0 00000000", true, "wlan0", 0},
      {"eth0 00000000 010200C0 0x3 0 0 7 00000000", true, "eth0", 7},
      {"eth0 00000000 010200C0 0002 0 0 0 00000000 0 0 0", false, "", 0},  // not up
      {"eth0 000200C0 00000000 0001 0 0 0 00FFFFFF 0 0 0", false, "", 0},  // not default
      {"eth0 00000000 010200C0 0003 0 0 0 00FFFFFF", false, "", 0},        // mask
      {"eth0 0 010200C0 0003 0 0 0 00000000", false, "", 0},               // exact words
      {"eth0 00000000 010200C0 zz 0 0 0 00000000", false, "", 0},          // flags
      {"eth0 00000000 010200C0 0003 0 0 -1 00000000", false, "", 0},       // metric
      {"eth0 00000000 010200C0 0003 0 0 0x10 00000000", false, "", 0},     // decimal metric
      {"eth0 00000000 010200C0 0003 0 0 0", false, "", 0},                 // seven words
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    auto route = parseDefaultRouteLine(c.line);
    ASSERT_EQ(route.has_value(), c.present) << c.line;
    if (!route) continue;
    EXPECT_EQ(route->interfaceName, c.interface) << c.line;
    EXPECT_EQ(route->metric, c.metric) << c.line;
  }
}

TEST(FindDefaultRouteInterface, LowestMetricWinsAndTheFirstAmongEquals) {
  const std::string heading = "Iface Destination Gateway Flags RefCnt Use Metric Mask MTU\n";
  // Builds a line that passes every default-route check, so that only the name, the metric and the
  // position in the table decide the result.
  auto route = [](const char* name, const char* metric) {
    return std::string(name) + "\t00000000\t0102A8C0\t0003\t0\t0\t" + metric + "\t00000000\t0\n";
  };
  // The better route stands second, so taking the first match would fail here. The next check uses
  // equal metrics, where replacing the best on "less or equal" would fail.
  EXPECT_EQ(findDefaultRouteInterface(heading + route("wlan0", "600") + route("eth0", "100")),
            "eth0");
  EXPECT_EQ(findDefaultRouteInterface(heading + route("wlan0", "100") + route("eth0", "100")),
            "wlan0");
  // the first line is the heading, whatever it holds
  EXPECT_EQ(findDefaultRouteInterface(route("eth0", "1") + route("wlan0", "5")), "wlan0");
  EXPECT_EQ(findDefaultRouteInterface(heading), "");
  EXPECT_EQ(findDefaultRouteInterface(""), "");
  // Bad lines are skipped one by one: unreadable bytes, an empty line, a metric of "x" and a line
  // cut off after its name leave no candidate.
  EXPECT_EQ(findDefaultRouteInterface(heading + "\x01\x02\n\n" + route("eth0", "x") + "eth1"), "");
  // nothing beats the largest metric, which is where the search starts
  EXPECT_EQ(findDefaultRouteInterface(heading + route("eth0", "18446744073709551615")), "");
}

// The name ends at the first colon, and the counters may follow without a blank. Later colons
// belong to the words: in the "1:2 3" row two words come before the usual sixteen, so word eight
// is "7". Fewer than sixteen words are refused, extra ones ignored, and the loopback interface is
// left out.
TEST(ParseNetDevLine, TakesTheTrimmedNameAndCounterWordsZeroAndEight) {
  // Word n holds n + 1, so words zero and eight read "1" and "9" and a shifted index shows in the
  // failure.
  const std::string counters = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16";
  struct Case {
    std::string line;
    bool present;
    std::string name;
    // Text, not a number: "0x1" and "007" come through unchanged, so converting them is left to
    // the caller.
    std::string received;
    std::string transmitted;
  } cases[] = {
      {"  eth0:" + counters, true, "eth0", "1", "9"},
      {"eth0:13039642 405 0 0 0 0 0 0 24546 286 0 0 0 0 0 0", true, "eth0", "13039642", "24546"},
      {"wlan0: 0x1 b c d e f g h 007 j k l m n o p", true, "wlan0", "0x1", "007"},
      {"br-lan:" + counters + " 17 18", true, "br-lan", "1", "9"},
      {"\t eth1 \r:" + counters, true, "eth1", "1", "9"},
      {"a b:" + counters, true, "a b", "1", "9"},
      {"eth0: 1:2 3" + counters, true, "eth0", "1:2", "7"},
      {"    lo:" + counters, false, "", "", ""},
      {"eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", false, "", "", ""},
      {"eth0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", false, "", "", ""},
      {"   :" + counters, false, "", "", ""},
      {"", false, "", "", ""},
      // names no kernel interface can have
      {"a\tb:" + counters, false, "", "", ""},
      {"a\rb:" + counters, false, "", "", ""},
      {"../../x:" + counters, false, "", "", ""},
      {"..:" + counters, false, "", "", ""},
      {".:" + counters, false, "", "", ""},
      {"et\0h:"s + counters, false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto interface = parseNetDevLine(c.line);
    ASSERT_EQ(interface.has_value(), c.present) << c.line;
    if (!interface) continue;
    EXPECT_EQ(interface->name, c.name) << c.line;
    EXPECT_EQ(interface->received, c.received) << c.line;
    EXPECT_EQ(interface->transmitted, c.transmitted) << c.line;
  }
}

TEST(MemorySpeedCandidate, ConvertsMtsAndGtsValues) {
  struct Case {
    const char* key;
    const char* value;
    // 0 stands for "no usable rate". Cutting to 32 bits would instead turn 4294968096, which is
    // 2^32 + 800, into a believable 800.
    std::int32_t expected;
  } cases[] = {
      {"MEMORY_DEVICE_0_SPEED_MTS", "800", 800},
      {"MEMORY_DEVICE_0_SPEED_MTS", "+800", 800},
      {"MEMORY_DEVICE_0_SPEED_MTS", "800 ", 0},
      {"MEMORY_DEVICE_0_SPEED_MTS", " 800", 0},
      {"MEMORY_DEVICE_0_SPEED_MTS", "800\r", 0},
      {"MEMORY_DEVICE_0_SPEED_MTS", "0x320", 0},
      {"MEMORY_DEVICE_0_SPEED_MTS", "", 0},
      // rates that do not fit a signed 32-bit number count 0, never their low bits
      {"MEMORY_DEVICE_0_SPEED_MTS", "2147483647", 2147483647},
      {"MEMORY_DEVICE_0_SPEED_MTS", "2147483648", 0},
      {"MEMORY_DEVICE_0_SPEED_MTS", "4294968096", 0},
      {"MEMORY_DEVICE_0_SPEED_MTS", "4294967295", 0},
      {"MEMORY_DEVICE_0_SPEED_MTS", "99999999999999999999", 0},
      {"MEMORY_DEVICE_0_SPEED_GTS", "0.8", 800},
      {"MEMORY_DEVICE_0_SPEED_GTS", "0.6665", 667},
      {"MEMORY_DEVICE_0_SPEED_GTS", "0.0005", 1},
      {"MEMORY_DEVICE_0_SPEED_GTS", "-0.8", -800},
      {"MEMORY_DEVICE_0_SPEED_GTS", " 4.8", 4800},
      {"MEMORY_DEVICE_0_SPEED_GTS", "4.8 ", 0},
      {"MEMORY_DEVICE_0_SPEED_GTS", "nan", 0},
      {"MEMORY_DEVICE_0_SPEED_GTS", "inf", 0},
      // rates that do not fit a signed 32-bit number count 0
      {"MEMORY_DEVICE_0_SPEED_GTS", "2147483.647", 2147483647},
      {"MEMORY_DEVICE_0_SPEED_GTS", "2147483.6476", 0},
      {"MEMORY_DEVICE_0_SPEED_GTS", "2147483.648", 0},
      {"MEMORY_DEVICE_0_SPEED_GTS", "1e300", 0},
      {"MEMORY_DEVICE_0_SPEED_GTS", "1.7e308", 0},
      {"MEMORY_DEVICE_0_SPEED_GTS", "-2147483.648", -2147483647 - 1},
      {"MEMORY_DEVICE_0_SPEED_GTS", "-2147483.649", 0},
      {"MEMORY_DEVICE_0_SPEED", "800", 0},
      {"MEMORY_DEVICE_0_SPEED_MTS_X", "800", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(memorySpeedCandidate(c.key, c.value), c.expected) << c.key << "=" << c.value;
  }
}

// Any usable configured speed beats the rated ones, even when it is higher: 4800 configured wins
// over 3200 rated. Within a group the lowest counts, so 800 and 667 give 667. A configured speed
// of 0 is passed over and the rated 933 is used.
TEST(ParseMemorySpeedMts, LowestConfiguredThenLowestRatedSpeed) {
  struct Case {
    const char* content;
    // -1 when no line gives a rate, unlike the 0 of memorySpeedCandidate. The "E:" prefix may be
    // missing, but another prefix, a blank after it or a key that does not start with
    // MEMORY_DEVICE_ disqualifies the line.
    std::int32_t expected;
  } cases[] = {
      {"E:MEMORY_DEVICE_0_CONFIGURED_SPEED_MTS=800\nE:MEMORY_DEVICE_1_CONFIGURED_SPEED_MTS=667\n"
       "E:MEMORY_DEVICE_0_SPEED_MTS=933\n",
       667},
      {"MEMORY_DEVICE_0_CONFIGURED_SPEED_MTS=800\nMEMORY_DEVICE_1_CONFIGURED_SPEED_MTS=667\n"
       "MEMORY_DEVICE_0_SPEED_MTS=933",
       667},
      {"E:MEMORY_DEVICE_0_SPEED_MTS=933\nE:MEMORY_DEVICE_1_SPEED_MTS=800\n", 800},
      {"E:MEMORY_DEVICE_0_CONFIGURED_SPEED_MTS=0\nE:MEMORY_DEVICE_0_SPEED_MTS=933\n", 933},
      {"E:MEMORY_DEVICE_0_SPEED_GTS=0.8\n", 800},
      {"E:MEMORY_DEVICE_0_SPEED_GTS=0.6665\n", 667},
      {"E:MEMORY_DEVICE_0_CONFIGURED_SPEED_GTS=4.8\nE:MEMORY_DEVICE_1_SPEED_MTS=3200\n", 4800},
      // a rate that overflows 32 bits is no rate; the other module counts
      {"E:MEMORY_DEVICE_0_CONFIGURED_SPEED_GTS=1e12\nE:MEMORY_DEVICE_1_CONFIGURED_SPEED_MTS=2400\n",
       2400},
      {"E:MEMORY_DEVICE_0_CONFIGURED_SPEED_GTS=1e12\n", -1},
      // rates past 32 bits do not count
      {"E:MEMORY_DEVICE_0_SPEED_MTS=4294967295\nE:MEMORY_DEVICE_1_SPEED_MTS=1600\n", 1600},
      {"E:MEMORY_DEVICE_0_SPEED_MTS=4294968096\nE:MEMORY_DEVICE_1_SPEED_MTS=1600\n", 1600},
      {"E:MEMORY_DEVICE_0_SPEED_MTS=800 \n", -1},
      {"E:MEMORY_DEVICE_0_SPEED_MTS=800\r\n", -1},
      {"E:DIMM_0_SPEED_MTS=800\nE:MEMORY_ARRAY_SPEED_MTS=800\n", -1},
      {"E:MEMORY_DEVICE_0_TOTAL_WIDTH=64\nE:MEMORY_DEVICE_0_SIZE=8589934592\n", -1},
      {"S:MEMORY_DEVICE_0_SPEED_MTS=800\n", -1},
      {"E: MEMORY_DEVICE_0_SPEED_MTS=800\n", -1},
      {"E:MEMORY_DEVICE_0_SPEED_MTS\n=800\n", -1},
      {"E:MEMORY_DEVICE_0_SPEED_MTS=800=1\n", -1},
      {"", -1},
      {"\x01\x02\xff\n\n=\nE:\n", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseMemorySpeedMts(c.content), c.expected) << c.content;
  }
}

}  // namespace
}  // namespace vantrel
