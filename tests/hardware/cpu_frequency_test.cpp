// SPDX-License-Identifier: MIT
// The cpufreq policy files and the "frequency" record of the CPU clock.

#include "hardware/cpu_frequency.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "hardware_fixture.h"

namespace vantrel::test {
namespace {

using namespace std::string_literals;

// Checks where the CPU clock comes from and how it is written as a "frequency" record. Discovery
// lists the cpufreq policy files once; each record then averages the values that can be read from
// them, given in kHz, and writes whole MHz. When no policy yields a number, the "cpu MHz" lines of
// cpuinfo are averaged instead. With neither source the record is empty.
constexpr const char* kPolicies = "sys/devices/system/cpu/cpufreq/";

// Builds one fixture entry. Callers pass "\\n" for a line feed inside the file, while the plain
// line feed added here ends the entry itself.
std::string policy(std::string_view name, std::string_view current) {
  return std::string(kPolicies) + std::string(name) + "/scaling_cur_freq: " + std::string(current) +
         "\n";
}

TEST(CpuFrequencyFiles, PolicyDirectoriesWithACurrentFrequency) {
  FixtureTree tree;
  // Only "policy" followed by nothing but digits is accepted, with the case as written. policy3
  // has no current frequency, policy5's link dangles and policy6 is no directory, so these are
  // dropped too.
  tree.apply(policy("policy0", "1\\n") + policy("policy12", "1\\n") + policy("policy", "1\\n") +
             policy("policyX", "1\\n") + policy("policy1a", "1\\n") + policy("Policy2", "1\\n") +
             policy("other", "1\\n") + R"(
    sys/devices/system/cpu/cpufreq/policy3/scaling_max_freq: 1\n
    sys/devices/system/cpu/cpufreq/policy4/scaling_cur_freq/
    sys/devices/system/cpu/cpufreq/policy5/scaling_cur_freq -> nowhere
    sys/devices/system/cpu/cpufreq/policy6: a file\n
  )");
  auto files = discoverCpuFrequencyFiles(tree.path("sys"));
  // Sorting makes the comparison independent of the order in which discovery lists the
  // directories. As text, policy12 comes before policy4.
  std::sort(files.begin(), files.end());
  const std::string base = tree.path(kPolicies);
  // policy4's entry exists (it is only unreadable), so it is kept.
  EXPECT_EQ(files, (std::vector<std::string>{base + "policy0/scaling_cur_freq",
                                             base + "policy12/scaling_cur_freq",
                                             base + "policy4/scaling_cur_freq"}));
  EXPECT_TRUE(discoverCpuFrequencyFiles(tree.path("nothing")).empty());
}

TEST(CpuFrequency, MeanOfThePoliciesRoundedHalfAwayFromZero) {
  // Rounding comes after the mean: 1000000 and 1001000 give 1000.5 MHz, written as 1001. In the
  // mixed case the expected 1500 includes "+1000000", as (2000000 + 1000000) / 2 is 1500000 kHz.
  // The largest 64-bit value is accepted, and one more is skipped.
  struct Case {
    std::vector<std::string> currents;
    const char* expected;
  } cases[] = {
      {{"1000000\\n", "1001000\\n"}, "frequency\tcpu\t1001\tMHz\n"},
      {{"2400000\\n", "800000\\n", "801000\\n"}, "frequency\tcpu\t1334\tMHz\n"},
      {{"1499\\n"}, "frequency\tcpu\t1\tMHz\n"},
      {{"499\\n"}, "frequency\tcpu\t0\tMHz\n"},
      {{"\\x203000000\\t\\nx"}, "frequency\tcpu\t3000\tMHz\n"},
      // Skipped: empty, blank, not a number, signed, fraction, too large.
      {{"2000000\\n", "\\n", "", "abc\\n", "-1000\\n", "+1000000\\n", "1.5e6\\n",
        "18446744073709551616\\n"},
       "frequency\tcpu\t1500\tMHz\n"},
      {{"18446744073709551615\\n"}, "frequency\tcpu\t18446744073709552\tMHz\n"},
  };
  for (const auto& c : cases) {
    FixtureTree tree;
    for (std::size_t i = 0; i < c.currents.size(); ++i) {
      tree.apply(policy("policy" + std::to_string(i), c.currents[i]));
    }
    // A cpuinfo clock is present in every case, so falling back to it or mixing it in would change
    // the result.
    tree.apply("proc/cpuinfo: cpu MHz\\t: 9999\\n");
    SourcePaths paths = fixturePaths(tree);
    EXPECT_EQ(frequencyRecord(paths, discoverHardwareInventory(paths)), c.expected)
        << c.currents[0];
  }
}

TEST(CpuinfoFrequencies, CpuMhzLines) {
  // The key must start the line in this exact case, though blanks may stand before the colon, and
  // the whole value must be one finite number. So 2e3 and -100 add up to 1900 from two lines,
  // while "12 MHz" adds nothing. The s suffix keeps the text after the embedded NUL, which would
  // otherwise end the string there.
  struct Case {
    std::string text;
    double sum;
    std::uint64_t count;
  } cases[] = {
      {"processor\t: 0\ncpu MHz\t\t: 1800.000\nprocessor\t: 1\ncpu MHz\t\t: 2200.5\n", 4000.5, 2},
      {"cpu MHz: 2e3\ncpu MHz :\t -100 \r\ncpu MHz 1000\n", 1900, 2},
      {"cpu MHz\t: 1,5\ncpu MHz\t: 12 MHz\ncpu MHz\t:\ncpu MHz\t: inf\ncpu MHz\t: nan\n", 0, 0},
      {"cpu MHz\t: 1e999\ncpu MHz\t: 5\0\ncpu mhz\t: 7\n cpu MHz\t: 9\n"s, 0, 0},
      {"model name\t: cpu MHz: 5\ncpu MHzz: 6: 7", 0, 0},
      {"cpu MHz\t: 1200", 1200, 1},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    // The parser adds to the mean it is given, so each case starts with a new one.
    FrequencyMean mean;
    addCpuinfoFrequencies(c.text, mean);
    EXPECT_EQ(mean.count, c.count) << c.text;
    EXPECT_DOUBLE_EQ(mean.sum, c.sum) << c.text;
  }
}

TEST(CpuFrequency, CpuinfoWhenNoPolicyReads) {
  FixtureTree tree;
  tree.apply(policy("policy0", "\\n") + R"(
    sys/devices/system/cpu/cpufreq/policy1/scaling_cur_freq/
    proc/cpuinfo: processor\t: 0\ncpu MHz\t\t: 1800.000\n\nprocessor\t: 1\ncpu MHz\t\t: 2201.000\n
  )");
  SourcePaths paths = fixturePaths(tree);
  HardwareInventory hardware = discoverHardwareInventory(paths);
  // Both files are listed although neither gives a number: one is blank, the other a directory.
  // The record then comes from cpuinfo, where 1800 and 2201 average 2000.5 and round to 2001.
  EXPECT_EQ(hardware.cpuFrequencyFiles.size(), 2u);
  EXPECT_EQ(frequencyRecord(paths, hardware), "frequency\tcpu\t2001\tMHz\n");

  // The policy list is kept: once a policy reads again it wins over cpuinfo.
  tree.apply(policy("policy0", "800000\\n"));
  EXPECT_EQ(frequencyRecord(paths, hardware), "frequency\tcpu\t800\tMHz\n");
  // The choice of source is made anew for each record, so an unreadable value brings cpuinfo back.
  tree.apply(policy("policy0", "oops\\n"));
  EXPECT_EQ(frequencyRecord(paths, hardware), "frequency\tcpu\t2001\tMHz\n");
}

TEST(CpuFrequency, NoRecordWithoutAUsableSource) {
  for (const char* cpuinfo : {"", "processor\t: 0\n", "cpu MHz\t: fast\n"}) {
    FixtureTree tree;
    tree.write("proc/cpuinfo", cpuinfo);
    SourcePaths paths = fixturePaths(tree);
    EXPECT_EQ(frequencyRecord(paths, discoverHardwareInventory(paths)), "") << cpuinfo;
  }
  FixtureTree tree;
  // A directory in place of cpuinfo makes the read fail, which must give no record rather than a
  // clock of 0.
  tree.apply("proc/cpuinfo/");
  SourcePaths paths = fixturePaths(tree);
  EXPECT_EQ(frequencyRecord(paths, discoverHardwareInventory(paths)), "");
}

// The record writer never converts a huge mean to a 64-bit integer (that
// would be undefined): it writes the correctly rounded whole number.
TEST(CpuFrequency, AHugeMeanIsWrittenAsItsWholeNumber) {
  // 1e20 is above the unsigned 64-bit range and -1e19 below the signed one; both are exact as
  // doubles, so every digit can be compared. -0.4 must lose its sign, and -2.5 rounds away from
  // zero to -3.
  struct Case {
    const char* cpuinfo;
    const char* clock;
  } cases[] = {
      {"cpu MHz\t: 1e20\n", "100000000000000000000"},
      {"cpu MHz\t: -1e19\n", "-10000000000000000000"},
      {"cpu MHz\t: -0.4\n", "0"},
      {"cpu MHz\t: -2.5\n", "-3"},
  };
  for (const auto& c : cases) {
    FixtureTree tree;
    tree.write("proc/cpuinfo", c.cpuinfo);
    SourcePaths paths = fixturePaths(tree);
    EXPECT_EQ(frequencyRecord(paths, discoverHardwareInventory(paths)),
              std::string("frequency\tcpu\t") + c.clock + "\tMHz\n")
        << c.cpuinfo;
  }
}

TEST(CpuFrequency, LargeCpuinfo) {
  FixtureTree tree;
  std::string cpuinfo;
  for (int cpu = 0; cpu < 4096; ++cpu) {
    // Each block is over 300 bytes, so the file exceeds a megabyte. Even CPUs have 3000 and odd
    // ones 1000, which averages 2000.
    cpuinfo += "processor\t: " + std::to_string(cpu) + "\nflags\t\t: " + std::string(300, 'f') +
               "\ncpu MHz\t\t: " + (cpu % 2 ? "1000.000" : "3000.000") + "\n\n";
  }
  tree.write("proc/cpuinfo", cpuinfo);
  SourcePaths paths = fixturePaths(tree);
  HardwareInventory hardware = discoverHardwareInventory(paths);
  EXPECT_EQ(frequencyRecord(paths, hardware), "frequency\tcpu\t2000\tMHz\n");
  // Repeating the call shows that cpuinfo is read from its start again; a read continuing at the
  // end of the file would find no clocks.
  EXPECT_EQ(frequencyRecord(paths, hardware), "frequency\tcpu\t2000\tMHz\n");
}

}  // namespace
}  // namespace vantrel::test
