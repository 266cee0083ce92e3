// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

namespace vantrel {

// The columns of a cpu line of proc/stat ("cpu" or cpuN, then tick counters),
// counting the name as column 0.
enum CpuColumn : std::size_t {
  kCpuNameColumn = 0,
  kUserColumn = 1,
  kNiceColumn = 2,
  kSystemColumn = 3,
  kIdleColumn = 4,
  kIowaitColumn = 5,
  kIrqColumn = 6,
  kSoftirqColumn = 7,
  kStealColumn = 8,
  // guest and guest_nice follow; their ticks are counted in user and nice
  // already, so no sum takes them.
};

}  // namespace vantrel
