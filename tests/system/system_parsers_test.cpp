// SPDX-License-Identifier: MIT
// The parsers of the system snapshot's files, in the kernel's current and
// older forms and on text that is not what the kernel writes.

#include "system/system_parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

// Feeds single lines of kernel text to the parsers and compares the values as text, because the
// parsers hand numbers on as they were written. Two kinds of damage are told apart throughout: a
// line of the wrong shape gives no result at all, while in the column formats a missing or
// unreadable column becomes -1 in its own place. Each test pairs accepted lines with near misses
// that must be refused.
std::vector<std::string> asStrings(const auto& views) {
  return std::vector<std::string>(views.begin(), views.end());
}

TEST(SystemLoadAverages, FieldsAsWrittenAndMalformedLinesGiveNothing) {
  auto load = parseLoadAverages("0.52 1.07 12.30 3/1024 98765\n");
  // An assertion rather than an expectation, since the lines below dereference the result.
  ASSERT_TRUE(load);
  // The fourth word, 3/1024, comes out as two values, so five words give six strings.
  EXPECT_EQ(asStrings(std::vector{load->avg1, load->avg5, load->avg15, load->runnable, load->tasks,
                                  load->lastPid}),
            (std::vector<std::string>{"0.52", "1.07", "12.30", "3", "1024", "98765"}));
  // Each line breaks one thing: a missing last word, no slash, a word for a number, an empty side
  // of the slash, a sign, or no digit before the point.
  for (const char* line : {"", "0.52 1.07 12.30 3/1024", "0.52 1.07 12.30 31024 9",
                           "0.52 1.07 x 3/1024 9", "0.52 1.07 1.0 /1024 9", "0.52 1.07 1.0 3/ 9",
                           "-0.5 1.07 1.0 3/4 9", "0.52 1.07 1.0 3/4 -9", ".5 1.07 1.0 3/4 9"})
    EXPECT_FALSE(parseLoadAverages(line)) << line;
}

TEST(SystemCpuModes, TenColumnsWithMinusOneForWhatAnOlderKernelLacks) {
  struct Case {
    const char* line;
    std::vector<std::string> ticks;
  } cases[] = {
      {"cpu  10 1 5 100 4 2 3 7 8 9", {"10", "1", "5", "100", "4", "2", "3", "7", "8", "9"}},
      // 2.6.24 to 2.6.32: no guest_nice; before 2.6.11 no steal either.
      {"cpu3 10 1 5 100 4 2 3 7 8", {"10", "1", "5", "100", "4", "2", "3", "7", "8", "-1"}},
      {"cpu12 10 1 5 100 4 2 3", {"10", "1", "5", "100", "4", "2", "3", "-1", "-1", "-1"}},
      {"cpu", {"-1", "-1", "-1", "-1", "-1", "-1", "-1", "-1", "-1", "-1"}},
      // A column that is no count, and counts beyond 64 bits, which stay as written.
      {"cpu0 1 x 3 -4 5 6 7 8 99999999999999999999999 10 11",
       {"1", "-1", "3", "-1", "5", "6", "7", "8", "99999999999999999999999", "10"}},
  };
  // A bad column does not shift the ones after it: in the cpu0 line x and -4 turn into -1 in the
  // second and fourth places. Its eleventh number, 11, is dropped.
  for (const auto& c : cases) {
    auto modes = parseCpuModesLine(c.line);
    ASSERT_TRUE(modes) << c.line;
    // For the bare "cpu" line find returns npos, and substr then takes the whole line as the name.
    EXPECT_EQ(std::string(modes->name), std::string(c.line).substr(0, std::string(c.line).find(' ')));
    EXPECT_EQ(asStrings(modes->ticks), c.ticks) << c.line;
  }
  // Starting with "cpu" is not enough: cpufreq and cpu1a are refused, as only digits may follow.
  for (const char* line : {"", "intr 1 2", "cpufreq 1 2", "cpu1a 1 2", " "})
    EXPECT_FALSE(parseCpuModesLine(line)) << line;
}

TEST(SystemKernelValues, SingleCountsAndTheTotalsOfIntrAndSoftirq) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  } cases[] = {
      {"ctxt 12148316", "ctxt", "12148316"},
      {"btime 1798766005", "btime", "1798766005"},
      {"processes 153827", "processes", "153827"},
      {"procs_running 5", "procs_running", "5"},
      {"procs_blocked 0", "procs_blocked", "0"},
      {"intr 6385182 0 9 0 0 12", "intr", "6385182"},
      {"softirq 669814 1 2 3 4 5 6 7 8 9 10", "softirq", "669814"},
  };
  // From intr and softirq only the first number is taken, and the rest of the line is ignored.
  // Other names must have exactly one number, which is why the page and swap lines below are
  // refused.
  for (const auto& c : cases) {
    auto value = parseStatValueLine(c.line);
    ASSERT_TRUE(value) << c.line;
    EXPECT_EQ(value->name, c.name);
    EXPECT_EQ(value->value, c.value);
  }
  // cpu lines, lines of two counts (old kernels' page and swap), words.
  for (const char* line : {"cpu 1", "cpu0 1 2 3", "page 5741 1808", "swap 1 0", "ctxt", "ctxt -1",
                           "ctxt x", "intr", "intr x 1", ""})
    EXPECT_FALSE(parseStatValueLine(line)) << line;
}

TEST(SystemKernelValues, VmstatLinesWithSignedValuesAsWritten) {
  auto value = parseVmstatLine("nr_free_pages 1401696");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->name, "nr_free_pages");
  EXPECT_EQ(value->value, "1401696");
  value = parseVmstatLine("nr_zone_write_pending -3");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->value, "-3");
  // A minus sign needs digits straight after it, and a plus sign, a fraction or a second number is
  // refused.
  for (const char* line : {"", "pgfault", "pgfault 1 2", "pgfault x", "pgfault -", "pgfault +1",
                           "pgfault 1.5", "pgfault --1"})
    EXPECT_FALSE(parseVmstatLine(line)) << line;
}

TEST(SystemDiskStat, ElevenFifteenOrSeventeenColumns) {
  const std::string eleven = "  33998  11100 2887018  4620 44114 44475 3184592 8136 0 7472 16120";
  auto stat = parseDiskStatLine(eleven);
  ASSERT_TRUE(stat);
  // Eleven numbers are filled up with six times -1 to the full seventeen; the leading blanks do
  // not count as a column.
  EXPECT_EQ(asStrings(*stat),
            (std::vector<std::string>{"33998", "11100", "2887018", "4620", "44114", "44475",
                                      "3184592", "8136", "0", "7472", "16120", "-1", "-1", "-1",
                                      "-1", "-1", "-1"}));
  stat = parseDiskStatLine(eleven + " 46819 165 1098592 3211");
  ASSERT_TRUE(stat);
  // Index 14 is the fifteenth and last column given, so index 15 is the first one filled in.
  EXPECT_EQ((*stat)[14], "3211");
  EXPECT_EQ((*stat)[15], "-1");
  // Words after the seventeenth column are ignored.
  stat = parseDiskStatLine(eleven + " 46819 165 1098592 3211 4803 152 extra");
  ASSERT_TRUE(stat);
  EXPECT_EQ((*stat)[16], "152");
  stat = parseDiskStatLine("1 2 3 4 5 6 7 8 x 10 11");
  ASSERT_TRUE(stat);
  // Only the ninth column is lost to the x, whereas ten columns, one short of the smallest form,
  // refuse the line.
  EXPECT_EQ((*stat)[8], "-1");
  EXPECT_FALSE(parseDiskStatLine("1 2 3 4 5 6 7 8 9 10"));
  EXPECT_FALSE(parseDiskStatLine(""));
}

TEST(SystemCounts, OnlyDigitsAreCounts) {
  EXPECT_EQ(countOrMinusOne("0"), "0");
  // This is 2 to the power of 64, one more than an unsigned 64-bit integer holds, so a conversion
  // to one and back would change it.
  EXPECT_EQ(countOrMinusOne("18446744073709551616"), "18446744073709551616");
  for (const char* word : {"", "-1", "+1", "1x", "0x10", " 1"}) EXPECT_EQ(countOrMinusOne(word), "-1");
}

}  // namespace
}  // namespace vantrel
