// SPDX-License-Identifier: MIT
#include "hardware/hardware_inventory.h"

#include "hardware/block_devices.h"
#include "hardware/core_classes.h"
#include "hardware/cpu_frequency.h"
#include "hardware/cpu_topology.h"
#include "util/files.h"

namespace vantrel {

HardwareInventory discoverHardwareInventory(const SourcePaths& paths) {
  HardwareInventory hardware;
  hardware.cpuFrequencyFiles = discoverCpuFrequencyFiles(paths.sysRoot);
  hardware.blockDevices = discoverBlockDevices(paths.sysRoot);
  const HybridCoreLists hybrid = readHybridCoreLists(paths.sysRoot);
  hardware.cpus = discoverCpus(paths.sysRoot);
  classifyCores(hardware.cpus, hybrid.performance, hybrid.atom);
  hardware.cpuinfoPath = joinPath(paths.procRoot, "cpuinfo");
  return hardware;
}

void writeCpuTopology(RecordWriter& writer, const HardwareInventory& hardware) {
  std::string& scratch = hardware.scratch.field;
  for (const CpuTopology& cpu : hardware.cpus) {
    writer.begin("cpu-topo")
        .signedNumber(cpu.cpuNumber)
        .text(cpu.coreClass.empty() ? kPerformanceCore : std::string_view(cpu.coreClass));
    writer.text(fieldSafe(cpu.cacheDomain, scratch));
    writer.text(fieldSafe(cpu.clusterCpus, scratch))
        .signedNumber(cpu.coreId)
        .number(cpu.maxFrequencyKhz)
        .end();
  }
}

}  // namespace vantrel
