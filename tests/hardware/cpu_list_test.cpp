// SPDX-License-Identifier: MIT
// Kernel CPU-list texts.

#include "hardware/cpu_list.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

// The set as a CPU-list text of single numbers, for readable failures.
std::string numbers(const CpuSet& set) {
  std::string text;
  for (std::size_t cpu = 0; cpu < set.size(); ++cpu) {
    if (!set.test(cpu)) continue;
    if (!text.empty()) text += ",";
    text += std::to_string(cpu);
  }
  return text;
}

TEST(ParseCpuList, Table) {
  // The text is a std::string because the row built with an explicit length of 5 holds a NUL byte,
  // where a char pointer would end. Its literal is split so that \xff does not take in the digit
  // 2, nor \0 the digit 3.
  struct Case {
    std::string text;
    const char* expected;
  } cases[] = {
      {"0-3,8", "0,1,2,3,8"},
      {"0,8", "0,8"},
      {"7-4", "4,5,6,7"},
      {"5-", "5"},
      {"5-,7", "5,7"},
      {"5--7", "5,7"},
      {"1-3-5", "1,2,3,5"},
      {"-3", "3"},
      {" 0 - 2 , 4 \n", "0,2,4"},
      {" 0-2 , 4\n", "0,1,2,4"},
      {"0-1,1-2,2", "0,1,2"},
      {"00012", "12"},
      {"", ""},
      {" \t\r\n", ""},
      {"abc,-", ""},
      {std::string("\x01\xff"
                   "2\0"
                   "3",
                   5),
       "2,3"},
      {"4095", "4095"},
      {"4096", ""},
      {"4096-4100", ""},
      {"4094-5000", "4094,4095"},
      {"5000-4094", "4094,4095"},
      {"1,99999999999999999999999999", "1"},
      {"4093-99999999999999999999999999", "4093,4094,4095"},
  };
  // Ranges are clipped at 4095, not dropped: 4094-5000 gives 4094,4095 with its ends in either
  // order, while 4096-4100 lies wholly outside and gives nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(numbers(parseCpuList(c.text)), c.expected) << "text: " << c.text;
  }
}

TEST(ParseCpuList, WholeRangeAndLongTexts) {
  EXPECT_EQ(parseCpuList("0-4095").count(), 4096u);
  EXPECT_EQ(parseCpuList("0-99999999").count(), 4096u);
  // 2^20 empty entries come before the number, so an early stop on length or entry count would
  // lose the 17.
  std::string overlong(1 << 20, ',');
  overlong += "17";
  EXPECT_EQ(numbers(parseCpuList(overlong)), "17");
}

TEST(CpuListContains, Membership) {
  EXPECT_TRUE(cpuListContains("0-3,8", 2));
  EXPECT_TRUE(cpuListContains("0-3,8", 8));
  EXPECT_FALSE(cpuListContains("0-3,8", 4));
  // Numbers just outside 0 to 4095 are not members, even where the text's range spans 4096.
  EXPECT_FALSE(cpuListContains("0-4095", -1));
  EXPECT_FALSE(cpuListContains("0-5000", 4096));
  EXPECT_FALSE(cpuListContains("", 0));
}

}  // namespace
}  // namespace vantrel
