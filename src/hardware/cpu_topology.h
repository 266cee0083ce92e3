// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/record_writer.h"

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

// The kernel's lists of the CPUs of each core type on hybrid processors
// (devices/cpu_core/cpus and devices/cpu_atom/cpus); empty when absent.
struct HybridCoreLists {
  std::string performance;
  std::string atom;
};

HybridCoreLists readHybridCoreLists(const std::string& sysRoot);

// The online CPUs 0 to 4095 under devices/system/cpu that have a topology
// directory, sorted by number, with coreClass left empty.
std::vector<CpuTopology> discoverCpus(const std::string& sysRoot);

// shared_cpu_list of the first unified cache of the given level ("2", "3") in
// cpuDirectory/cache, or empty.
std::string cacheSharedCpuList(const std::string& cpuDirectory, std::string_view level);
// The same for several levels in one pass over the cache directory: lists[i]
// for levels[i] (the spans of equal size).
void cacheSharedCpuLists(const std::string& cpuDirectory, std::span<const std::string_view> levels,
                         std::span<std::string> lists);

// The CPU number of a directory entry named cpuN, N at most 4095.
std::optional<std::int32_t> cpuNumberOfEntry(std::string_view name);

// One "cpu-topo" record per CPU.
void writeCpuTopology(RecordWriter& writer, const std::vector<CpuTopology>& cpus);

}  // namespace vantrel
