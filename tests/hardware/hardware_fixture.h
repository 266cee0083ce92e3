// SPDX-License-Identifier: MIT
#pragma once

// Fixture trees for the hardware discovery tests: sysfs CPU and block-device
// entries in the compact FixtureTree form, and the records the writers make.

#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include "hardware/block_devices.h"
#include "hardware/cpu_frequency.h"
#include "hardware/hardware_inventory.h"
#include "support/harness.h"

namespace vantrel::test {

// A CPU directory with its topology directory, plus entries below it given
// relative to the CPU directory ("topology/core_id: 3", "online: 0").
inline std::string cpuEntry(int cpu, std::initializer_list<std::string_view> entries = {}) {
  const std::string prefix = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/";
  std::string out = prefix + "topology/\n";
  for (std::string_view entry : entries) out += prefix + std::string(entry) + "\n";
  return out;
}

// One cache index directory of a CPU.
inline std::string cacheEntry(int cpu, int index, std::string_view level, std::string_view type,
                              std::string_view sharedList) {
  const std::string prefix = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cache/index" +
                             std::to_string(index) + "/";
  return prefix + "level: " + std::string(level) + "\\n\n" + prefix + "type: " + std::string(type) +
         "\\n\n" + prefix + "shared_cpu_list: " + std::string(sharedList) + "\\n\n";
}

// A whole disk under class/block with the given dev and stat texts.
inline std::string diskEntry(std::string_view name, std::string_view dev, std::string_view stat) {
  const std::string prefix = "sys/class/block/" + std::string(name) + "/";
  return prefix + "device/uevent: DEVTYPE=disk\\n\n" + prefix + "dev: " + std::string(dev) +
         "\\n\n" + prefix + "stat: " + std::string(stat) + "\\n\n";
}

inline SourcePaths fixturePaths(const FixtureTree& tree) {
  SourcePaths paths;
  paths.procRoot = tree.path("proc");
  paths.sysRoot = tree.path("sys");
  paths.udevDataPath = tree.path("udev");
  return paths;
}

// The text the writers give for an inventory.
inline std::string topologyRecords(const HardwareInventory& hardware) {
  std::ostringstream out;
  RecordWriter writer(out);
  writeCpuTopology(writer, hardware.cpus);
  return out.str();
}

inline std::string diskRecords(const SourcePaths&, const HardwareInventory& hardware) {
  std::ostringstream out;
  RecordWriter writer(out);
  BlockDeviceFiles files;
  writeDisks(writer, hardware.blockDevices, files);
  return out.str();
}

inline std::string frequencyRecord(const SourcePaths&, const HardwareInventory& hardware) {
  std::ostringstream out;
  RecordWriter writer(out);
  CpuFrequencyFiles files;
  writeCpuFrequency(writer, hardware.cpuFrequencyFiles, hardware.cpuinfoPath, files);
  return out.str();
}

// The lines of a snapshot whose tag is one of the given ones.
inline std::string linesTagged(std::string_view output,
                               std::initializer_list<std::string_view> tags,
                               std::string_view firstField = {}) {
  std::string kept;
  for (const std::string& line : lines(output)) {
    auto parts = fields(line);
    for (std::string_view tag : tags) {
      if (parts[0] != tag) continue;
      if (!firstField.empty() && (parts.size() < 2 || parts[1] != firstField)) continue;
      kept += line + "\n";
    }
  }
  return kept;
}

}  // namespace vantrel::test
