// SPDX-License-Identifier: MIT
#pragma once

#include <bitset>
#include <cstdint>
#include <string_view>

namespace vantrel {

inline constexpr std::int32_t kMaxCpuNumber = 4095;

// A set of CPU numbers 0 to 4095.
using CpuSet = std::bitset<kMaxCpuNumber + 1>;

// The CPUs a kernel CPU-list text names ("0-3,8"). Anything but a digit
// separates numbers; "a-b" is the range between the two in either order; a "-"
// without a number after it adds only the number before it; numbers above 4095
// are dropped and a range running past 4095 ends there.
CpuSet parseCpuList(std::string_view text);

// Whether cpu is in the set parseCpuList gives for text.
bool cpuListContains(std::string_view text, std::int32_t cpu);

}  // namespace vantrel
