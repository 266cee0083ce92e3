// SPDX-License-Identifier: MIT
// Core classes from the kernel's core-type lists, capacities and clocks.

#include "hardware/core_classes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vantrel {
namespace {

struct Cpu {
  std::int32_t number;
  std::uint64_t capacity = 0;
  std::uint64_t maxFrequencyKhz = 0;
  std::string l3 = {};
};

// One letter per CPU: P, E or L.
std::string classes(const std::vector<Cpu>& cpuValues, std::string_view performanceList = {},
                    std::string_view atomList = {}) {
  std::vector<CpuTopology> cpus;
  for (const Cpu& c : cpuValues) {
    CpuTopology cpu;
    cpu.cpuNumber = c.number;
    cpu.cpuCapacity = c.capacity;
    cpu.maxFrequencyKhz = c.maxFrequencyKhz;
    cpu.l3SharedCpus = c.l3;
    cpus.push_back(cpu);
  }
  classifyCores(cpus, performanceList, atomList);
  std::string letters;
  for (const CpuTopology& cpu : cpus) {
    letters += cpu.coreClass == "performance"  ? 'P'
               : cpu.coreClass == "efficiency" ? 'E'
               : cpu.coreClass == "lowpower"   ? 'L'
                                               : '?';
  }
  return letters;
}

std::vector<Cpu> sameL3(int count, std::string l3) {
  std::vector<Cpu> cpus;
  for (int i = 0; i < count; ++i) cpus.push_back(Cpu{i, 0, 0, l3});
  return cpus;
}

TEST(ClassifyCores, HybridLists) {
  EXPECT_EQ(classes(sameL3(16, "0-15"), "0-7", "8-15"), "PPPPPPPPEEEEEEEE");

  // Atom cores outside the performance cores' L3, or without one, are low-power.
  auto cpus = sameL3(16, "0-15");
  cpus.push_back(Cpu{16, 0, 0, "16-17"});
  cpus.push_back(Cpu{17, 0, 0, ""});
  EXPECT_EQ(classes(cpus, "0-7", "8-17"), "PPPPPPPPEEEEEEEELL");

  // A performance core without an L3 list adds none: an atom core with an
  // empty list is still low-power.
  EXPECT_EQ(classes({{0}, {1}}, "0", "1"), "PL");
  // Named in both lists: performance.
  EXPECT_EQ(classes({{0, 0, 0, "0-1"}, {1, 0, 0, "0-1"}}, "0-1", "1"), "PP");
  // Only the atom list: its cores share no performance L3.
  EXPECT_EQ(classes({{0, 0, 0, "0-1"}, {1, 0, 0, "0-1"}}, "", "0-1"), "LL");
}

TEST(ClassifyCores, CpusOutsideTheHybridListsUseOnlyTheirOwnValues) {
  // Were CPU 0's capacity counted, there would be three levels.
  EXPECT_EQ(classes({{0, 100000, 0, "0"}, {1, 0, 0, "0"}, {2, 512}, {3, 1024}}, "0", "1"), "PEEP");
  // Lists that name no CPU at all leave everything to the levels.
  EXPECT_EQ(classes({{0, 512}, {1, 1024}}, "garbage", "-"), "EP");
}

TEST(ClassifyCores, Levels) {
  struct Case {
    const char* name;
    std::vector<Cpu> cpus;
    const char* expected;
  } cases[] = {
      {"three capacity levels", {{0, 446}, {1, 871}, {2, 1024}}, "LEP"},
      {"two capacity levels", {{0, 512}, {1, 1024}}, "EP"},
      {"big.LITTLE by capacity, unsorted",
       {{0, 1024}, {1, 160}, {2, 160}, {3, 512}, {4, 1024}},
       "PLLEP"},
      {"equal clocks", {{0, 0, 3600000}, {1, 0, 3600000}}, "PP"},
      {"clocks under 12 percent apart", {{0, 0, 4700000}, {1, 0, 5000000}}, "PP"},
      {"clock levels", {{0, 0, 2400000}, {1, 0, 3600000}, {2, 0, 5000000}}, "LEP"},
      {"capacity first, clock without one", {{0, 0, 3000000}, {1, 1024, 3000000}}, "PE"},
      {"nothing readable", {{0}, {1}, {2}}, "PPP"},
      {"zero forms the lowest level", {{0}, {1, 0, 1000}, {2, 0, 2000}}, "LEP"},
      {"tie takes the lower level", {{0, 100}, {1, 110}, {2, 120}}, "EEP"},
      {"merged value nearer the upper level", {{0, 100}, {1, 111}, {2, 120}}, "EPP"},
      {"bound itself joins the level", {{0, 100}, {1, 112}}, "PP"},
      {"just above the bound", {{0, 100}, {1, 113}}, "EP"},
      {"huge values stay within 12 percent",
       {{0, std::uint64_t{1} << 63}, {1, (std::uint64_t{1} << 63) + 1}},
       "PP"},
      {"largest values", {{0, UINT64_MAX - 1}, {1, UINT64_MAX}}, "PP"},
      {"one CPU", {{5, 7}}, "P"},
  };
  for (const auto& c : cases) EXPECT_EQ(classes(c.cpus), c.expected) << c.name;
}

TEST(ValueLevels, LowestValueOfEachLevel) {
  EXPECT_EQ(valueLevels({120, 113, 100, 111, 100}), (std::vector<std::uint64_t>{100, 113}));
  EXPECT_EQ(valueLevels({0, 0, 1}), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(valueLevels({}), std::vector<std::uint64_t>{});
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max() / 100 * 90;
  EXPECT_EQ(valueLevels({big, UINT64_MAX}), std::vector<std::uint64_t>{big});
}

}  // namespace
}  // namespace vantrel
