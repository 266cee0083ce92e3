// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "hardware/cpu_topology.h"

namespace vantrel {

inline constexpr std::string_view kPerformanceCore = "performance";
inline constexpr std::string_view kEfficiencyCore = "efficiency";
inline constexpr std::string_view kLowPowerCore = "lowpower";

// Gives every CPU its coreClass. CPUs named in the kernel's core-type lists
// are classed from them (an atom core whose L3 no performance core shares is a
// low-power core); the rest by grouping their capacities (or, without one,
// their maximum frequencies) into levels more than 12 percent apart.
void classifyCores(std::vector<CpuTopology>& cpus, std::string_view performanceList,
                   std::string_view atomList);

// The lowest value of each level, ascending: a sorted distinct value starts a
// new level only when it is above the current level's value times 1.12
// (rounded down).
std::vector<std::uint64_t> valueLevels(std::vector<std::uint64_t> values);

}  // namespace vantrel
