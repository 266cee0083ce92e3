// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "hardware/block_devices.h"
#include "hardware/cpu_topology.h"
#include "util/source_paths.h"

namespace vantrel {

// What the resources collector discovers once per run and keeps.
struct HardwareInventory {
  std::vector<std::string> cpuFrequencyFiles;  // scaling_cur_freq of each policy
  std::vector<BlockDevice> blockDevices;       // sorted by kernelName
  std::vector<CpuTopology> cpus;               // sorted by cpuNumber
  std::string cpuinfoPath;                     // read for the clock when no policy reads
};

// Finds the online CPUs (with topology, caches and classes), the cpufreq policy
// files and the whole block devices below the sys root.
HardwareInventory discoverHardwareInventory(const SourcePaths& paths);

}  // namespace vantrel
