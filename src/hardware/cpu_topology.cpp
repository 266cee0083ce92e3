// SPDX-License-Identifier: MIT
#include "hardware/cpu_topology.h"

#include <dirent.h>

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "hardware/cpu_list.h"
#include "util/files.h"
#include "util/text.h"

namespace vantrel {

namespace {

std::string firstLineOrEmpty(const std::string& path) {
  return readFirstLine(path).value_or(std::string());
}

// An "online" entry that exists but cannot be read counts as online, as does
// a CPU without one: either way only a "0" read from it takes the CPU out,
// so the file is simply read.
bool isOnline(const std::string& cpuDirectory) {
  return readFirstLine(joinPath(cpuDirectory, "online")).value_or("1") != "0";
}

CpuTopology readCpu(const std::string& cpuDirectory, std::int32_t cpuNumber) {
  const std::string topology = joinPath(cpuDirectory, "topology");
  CpuTopology cpu;
  cpu.cpuNumber = cpuNumber;
  auto coreId = readUnsignedFile(joinPath(topology, "core_id"));
  // Only the low 32 bits are kept.
  cpu.coreId = coreId ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*coreId)) : cpuNumber;
  cpu.clusterCpus = firstLineOrEmpty(joinPath(topology, "cluster_cpus_list"));
  if (cpu.clusterCpus.empty()) cpu.clusterCpus = std::to_string(cpuNumber);
  static constexpr std::string_view kLevels[] = {"2", "3"};
  std::string lists[2];
  cacheSharedCpuLists(cpuDirectory, kLevels, lists);
  cpu.l2SharedCpus = std::move(lists[0]);
  cpu.l3SharedCpus = std::move(lists[1]);
  cpu.cacheDomain = !cpu.l3SharedCpus.empty()   ? cpu.l3SharedCpus
                    : !cpu.l2SharedCpus.empty() ? cpu.l2SharedCpus
                                                : cpu.clusterCpus;
  cpu.maxFrequencyKhz =
      readUnsignedFile(joinPath(cpuDirectory, "cpufreq/cpuinfo_max_freq")).value_or(0);
  cpu.cpuCapacity = readUnsignedFile(joinPath(cpuDirectory, "cpu_capacity")).value_or(0);
  return cpu;
}

}  // namespace

HybridCoreLists readHybridCoreLists(const std::string& sysRoot) {
  return HybridCoreLists{firstLineOrEmpty(joinPath(sysRoot, "devices/cpu_core/cpus")),
                         firstLineOrEmpty(joinPath(sysRoot, "devices/cpu_atom/cpus"))};
}

std::optional<std::int32_t> cpuNumberOfEntry(std::string_view name) {
  if (!startsWith(name, "cpu")) return std::nullopt;
  const std::string_view digits = name.substr(3);
  if (!isAllDigits(digits)) return std::nullopt;
  auto number = parseUnsigned(digits, 10);
  if (!number || *number > static_cast<std::uint64_t>(kMaxCpuNumber)) return std::nullopt;
  return static_cast<std::int32_t>(*number);
}

std::vector<CpuTopology> discoverCpus(const std::string& sysRoot) {
  std::vector<CpuTopology> cpus;
  const std::string cpuRoot = joinPath(sysRoot, "devices/system/cpu");
  for (const std::string& name : listDirectory(cpuRoot)) {
    auto number = cpuNumberOfEntry(name);
    if (!number) continue;
    const std::string cpuDirectory = joinPath(cpuRoot, name);
    if (!isDirectory(joinPath(cpuDirectory, "topology"))) continue;
    if (!isOnline(cpuDirectory)) continue;
    cpus.push_back(readCpu(cpuDirectory, *number));
  }
  std::stable_sort(cpus.begin(), cpus.end(), [](const CpuTopology& a, const CpuTopology& b) {
    return a.cpuNumber < b.cpuNumber;
  });
  return cpus;
}

void cacheSharedCpuLists(const std::string& cpuDirectory, std::span<const std::string_view> levels,
                         std::span<std::string> lists) {
  for (std::string& list : lists) list.clear();
  std::vector<bool> found(levels.size(), false);
  std::size_t missing = levels.size();
  const std::string cacheDirectory = joinPath(cpuDirectory, "cache");
  // The index files are opened relative to the listed directory.
  DIR* dir = ::opendir(cacheDirectory.c_str());
  if (dir == nullptr) return;
  const int dirFd = ::dirfd(dir);
  std::string path;
  std::string buffer;
  auto firstLine = [&](std::string_view index, std::string_view file) {
    path.assign(index).append("/").append(file);
    return readFirstLineAt(dirFd, path.c_str(), buffer).value_or(std::string_view());
  };
  while (missing > 0) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (!startsWith(name, "index")) continue;
    // The first level still without a list that this cache is of.
    const std::string_view level = firstLine(name, "level");
    std::size_t which = 0;
    while (which < levels.size() && (found[which] || levels[which] != level)) ++which;
    if (which == levels.size()) continue;
    if (firstLine(name, "type") != "Unified") continue;
    lists[which] = firstLine(name, "shared_cpu_list");
    found[which] = true;
    --missing;
  }
  ::closedir(dir);
}

std::string cacheSharedCpuList(const std::string& cpuDirectory, std::string_view level) {
  std::string list;
  cacheSharedCpuLists(cpuDirectory, std::span<const std::string_view>(&level, 1),
                      std::span<std::string>(&list, 1));
  return list;
}

}  // namespace vantrel
