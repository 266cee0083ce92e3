// SPDX-License-Identifier: MIT
#include "hardware/hardware_inventory.h"

#include "hardware/core_classes.h"
#include "hardware/cpu_frequency.h"
#include "util/files.h"

namespace vantrel {

HardwareInventory discoverHardwareInventory(const SourcePaths& paths) {
  HardwareInventory hardware;
  hardware.cpuFrequencyFiles = discoverCpuFrequencyFiles(paths.sysRoot);
  hardware.blockDevices = discoverBlockDevices(paths.sysRoot);
  const HybridCoreLists hybrid = readHybridCoreLists(paths.sysRoot);
  hardware.cpus = discoverCpus(paths.sysRoot);
  // classifyCores takes the finished CPU list together with the hybrid lists, so it has to run
  // after discoverCpus, which leaves coreClass empty; called earlier, it would be given a vector
  // without any CPUs.
  classifyCores(hardware.cpus, hybrid.performance, hybrid.atom);
  hardware.cpuinfoPath = joinPath(paths.procRoot, "cpuinfo");
  return hardware;
}

}  // namespace vantrel
