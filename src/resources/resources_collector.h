// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>

#include "hardware/block_devices.h"
#include "hardware/cpu_frequency.h"
#include "hardware/hardware_inventory.h"
#include "resources/resource_parsers.h"
#include "util/held_file.h"
#include "util/record_writer.h"
#include "util/source_paths.h"

namespace vantrel {

// The "resources" snapshot: CPU tick counters, CPU layout, memory, tasks,
// network interfaces, disks and the memory and CPU clock rates. The hardware
// layout and the memory rate are found on the first snapshot and kept; the
// counters are read afresh every time, into buffers kept between snapshots,
// and in a reader (holdKernelFiles) through descriptors kept open.
class ResourcesCollector {
 public:
  explicit ResourcesCollector(SourcePaths paths);
  void writeSnapshot(std::ostream& out);
  // From now on keep the files below the roots that hold open between snapshots.
  void holdKernelFiles(const HeldRoots& roots) { roots_ = roots; }

 private:
  void discoverHardware();
  void writeMemoryFrequency(RecordWriter& writer);
  void writeCpuTimes(RecordWriter& writer);
  void writeMemory(RecordWriter& writer);
  void writeTasks(RecordWriter& writer);
  void writeNetwork(RecordWriter& writer);
  void writeInterface(RecordWriter& writer, const InterfaceCounters& interface,
                      std::string_view defaultInterface);
  std::string_view readDefaultRouteInterface();
  void closeVanishedInterfaces();

  // The operstate file of an interface, held while net/dev lists it and its
  // name names the same device, and whether that device has a hardware
  // device behind it, which does not change for its life.
  struct HeldOperstate {
    HeldFile file{ReadEnd::FirstShortRead, HeldShare::Kind, HeldPath::Device};
    std::uint64_t listed = 0;
    bool deviceBacked = false;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };

  SourcePaths paths_;
  bool discovered_ = false;
  bool memorySpeedRead_ = false;
  std::int32_t memorySpeedMts_ = -1;
  HardwareInventory hardware_;

  // The counter files, joined once.
  std::string statPath_;
  std::string meminfoPath_;
  std::string loadavgPath_;
  std::string uptimePath_;
  std::string routePath_;
  std::string netDevPath_;
  std::string netClassDir_;

  HeldRoots roots_;
  HeldFile statFile_;
  HeldFile meminfoFile_;
  HeldFile loadavgFile_;
  HeldFile uptimeFile_;
  // net/route and net/dev hold many records, which the kernel may hand over
  // a page at a time.
  HeldFile routeFile_{ReadEnd::EndOfFile};
  HeldFile netDevFile_{ReadEnd::EndOfFile};
  std::unordered_map<std::string, HeldOperstate, NameHash, std::equal_to<>> operstates_;
  std::uint64_t snapshots_ = 0;

  // Reused between snapshots so that steady requests do not allocate.
  std::string content_;       // the counter file being parsed
  std::string routeContent_;  // net/route, held while net/dev is written
  std::string netDevContent_;
  std::string interfacePath_;
  FileBuffer firstLine_;  // one-line files: uptime, loadavg, operstate
  BlockDeviceFiles blockDeviceFiles_;
  CpuFrequencyFiles cpuFrequencyFiles_;
};

}  // namespace vantrel
