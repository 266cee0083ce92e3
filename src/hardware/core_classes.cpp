// SPDX-License-Identifier: MIT
#include "hardware/core_classes.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "hardware/cpu_list.h"

namespace vantrel {

namespace {

// The range is tested first because bitset::test throws beyond its size, and a negative number
// would become a huge index.
bool inSet(const CpuSet& set, std::int32_t cpu) {
  return cpu >= 0 && cpu <= kMaxCpuNumber && set.test(static_cast<std::size_t>(cpu));
}

// level * 112 / 100 rounded down, without wrapping: when the true bound does
// not fit in 64 bits no value can exceed it, so the largest value stands in.
std::uint64_t levelBound(std::uint64_t level) {
  // The level is split into hundreds and a remainder so that the product stays small: 1024 gives
  // 24 * 112 / 100 = 26 here and 10 * 112 = 1120 below, together 1146.
  const std::uint64_t extra = level % 100 * 112 / 100;
  std::uint64_t bound = 0;
  if (__builtin_mul_overflow(level / 100, std::uint64_t{112}, &bound) ||
      __builtin_add_overflow(bound, extra, &bound)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bound;
}

// Subtracts the smaller from the larger, as an unsigned difference below zero would wrap.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : b - a;
}

// A tie goes to the lower level, since only a strictly smaller distance replaces the choice: 150
// between 100 and 200 gives index 0.
std::size_t nearestLevel(const std::vector<std::uint64_t>& levels, std::uint64_t value) {
  std::size_t nearest = 0;
  for (std::size_t i = 1; i < levels.size(); ++i) {
    if (distance(levels[i], value) < distance(levels[nearest], value)) nearest = i;
  }
  return nearest;
}

void classifyHybrid(std::vector<CpuTopology>& cpus, std::string_view performanceList,
                    std::string_view atomList) {
  const CpuSet performance = parseCpuList(performanceList);
  const CpuSet atom = parseCpuList(atomList);
  // The L3 lists of the performance cores are gathered in a pass of their own, because an atom
  // core may come before the performance core it shares with. They are compared as text.
  std::set<std::string, std::less<>> performanceL3Lists;
  for (const CpuTopology& cpu : cpus) {
    if (inSet(performance, cpu.cpuNumber) && !cpu.l3SharedCpus.empty()) {
      performanceL3Lists.insert(cpu.l3SharedCpus);
    }
  }
  for (CpuTopology& cpu : cpus) {
    // A CPU in both lists is a performance core; one in neither keeps its class empty for
    // classifyByLevels.
    if (inSet(performance, cpu.cpuNumber)) {
      cpu.coreClass = kPerformanceCore;
    } else if (inSet(atom, cpu.cpuNumber)) {
      const bool sharesL3 =
          !cpu.l3SharedCpus.empty() && performanceL3Lists.count(cpu.l3SharedCpus) > 0;
      cpu.coreClass = sharesL3 ? kEfficiencyCore : kLowPowerCore;
    }
  }
}

// A capacity of 0 stands for none, and then the frequency is used.
std::uint64_t levelValue(const CpuTopology& cpu) {
  return cpu.cpuCapacity != 0 ? cpu.cpuCapacity : cpu.maxFrequencyKhz;
}

void classifyByLevels(std::vector<CpuTopology>& cpus) {
  std::vector<std::uint64_t> values;
  for (const CpuTopology& cpu : cpus) {
    if (cpu.coreClass.empty()) values.push_back(levelValue(cpu));
  }
  if (values.empty()) return;
  const std::vector<std::uint64_t> levels = valueLevels(std::move(values));
  for (CpuTopology& cpu : cpus) {
    if (!cpu.coreClass.empty()) continue;
    if (levels.size() <= 1) {
      cpu.coreClass = kPerformanceCore;
      continue;
    }
    // The nearest level counts, not the one whose 12 percent band holds the value: 100, 110 and
    // 113 give levels 100 and 113, and 110 joins 113.
    const std::size_t level = nearestLevel(levels, levelValue(cpu));
    if (level == levels.size() - 1) {
      cpu.coreClass = kPerformanceCore;
    } else if (level == 0 && levels.size() >= 3) {
      cpu.coreClass = kLowPowerCore;
    } else {
      cpu.coreClass = kEfficiencyCore;
    }
  }
}

}  // namespace

std::vector<std::uint64_t> valueLevels(std::vector<std::uint64_t> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  std::vector<std::uint64_t> levels;
  for (std::uint64_t value : values) {
    // The bound comes from the level's lowest value, not from the value just before, so a chain of
    // small steps cannot stretch one level without end.
    if (levels.empty() || value > levelBound(levels.back())) levels.push_back(value);
  }
  return levels;
}

void classifyCores(std::vector<CpuTopology>& cpus, std::string_view performanceList,
                   std::string_view atomList) {
  // The lists must be applied first: classifyByLevels fills only empty classes and takes its
  // levels from those CPUs alone.
  if (!performanceList.empty() || !atomList.empty())
    classifyHybrid(cpus, performanceList, atomList);
  classifyByLevels(cpus);
}

}  // namespace vantrel
