// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hardware/file_buffer.h"
#include "util/record_writer.h"
#include "util/source_paths.h"

namespace vantrel {

// One online logical CPU.
struct CpuTopology {
  std::int32_t cpuNumber = 0;
  std::int32_t coreId = 0;
  std::string clusterCpus;
  std::string l2SharedCpus;
  std::string l3SharedCpus;
  std::string cacheDomain;
  std::string coreClass;
  std::uint64_t maxFrequencyKhz = 0;
  std::uint64_t cpuCapacity = 0;
};

// One whole block device.
struct BlockDevice {
  std::string kernelName;
  std::string sysfsPath;
  // sysfsPath/dev and sysfsPath/stat, joined once at discovery.
  std::string devPath;
  std::string statPath;
};

// Reused between requests by the writers, so the per-request reads allocate
// nothing once the buffers have grown to the files' sizes.
struct HardwareScratch {
  FileBuffer first;     // a disk's dev file, a policy's current frequency
  FileBuffer second;    // a disk's stat file
  std::string cpuinfo;  // a cpuinfo line read in pieces, when no policy reads
  std::string field;
};

// What the resources collector discovers once per run and keeps.
struct HardwareInventory {
  std::vector<std::string> cpuFrequencyFiles;  // scaling_cur_freq of each policy
  std::vector<BlockDevice> blockDevices;       // sorted by kernelName
  std::vector<CpuTopology> cpus;               // sorted by cpuNumber
  std::string cpuinfoPath;                     // read for the clock when no policy reads
  mutable HardwareScratch scratch;
};

// Finds the online CPUs (with topology, caches and classes), the cpufreq policy
// files and the whole block devices below the sys root.
HardwareInventory discoverHardwareInventory(const SourcePaths& paths);

// One "cpu-topo" record per CPU.
void writeCpuTopology(RecordWriter& writer, const HardwareInventory& hardware);
// One "disk" record per kept block device whose counters can be read.
void writeDisks(RecordWriter& writer, const SourcePaths& paths, const HardwareInventory& hardware);
// At most one "frequency" record with first field "cpu".
void writeCpuFrequency(RecordWriter& writer, const SourcePaths& paths,
                       const HardwareInventory& hardware);

}  // namespace vantrel
