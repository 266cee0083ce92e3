// SPDX-License-Identifier: MIT
#include "hardware/cpu_topology.h"

#include <algorithm>
#include <optional>

#include "hardware/core_classes.h"
#include "hardware/cpu_list.h"
#include "util/files.h"
#include "util/text.h"

namespace vantrel {

namespace {

std::string firstLineOrEmpty(const std::string& path) {
  return readFirstLine(path).value_or(std::string());
}

// An "online" entry that exists but cannot be read counts as online.
bool isOnline(const std::string& cpuDirectory) {
  const std::string online = joinPath(cpuDirectory, "online");
  if (!pathExists(online)) return true;
  return readFirstLine(online).value_or("1") != "0";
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
  cpu.l2SharedCpus = cacheSharedCpuList(cpuDirectory, "2");
  cpu.l3SharedCpus = cacheSharedCpuList(cpuDirectory, "3");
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

std::string cacheSharedCpuList(const std::string& cpuDirectory, std::string_view level) {
  const std::string cacheDirectory = joinPath(cpuDirectory, "cache");
  for (const std::string& name : listDirectory(cacheDirectory)) {
    if (!startsWith(name, "index")) continue;
    const std::string index = joinPath(cacheDirectory, name);
    if (firstLineOrEmpty(joinPath(index, "level")) != level) continue;
    if (firstLineOrEmpty(joinPath(index, "type")) != "Unified") continue;
    return firstLineOrEmpty(joinPath(index, "shared_cpu_list"));
  }
  return {};
}

void writeCpuTopology(RecordWriter& writer, const std::vector<CpuTopology>& cpus) {
  for (const CpuTopology& cpu : cpus) {
    writer.begin("cpu-topo")
        .signedNumber(cpu.cpuNumber)
        .text(cpu.coreClass.empty() ? kPerformanceCore : std::string_view(cpu.coreClass));
    writer.text(cpu.cacheDomain)
        .text(cpu.clusterCpus)
        .signedNumber(cpu.coreId)
        .number(cpu.maxFrequencyKhz)
        .end();
  }
}

}  // namespace vantrel
