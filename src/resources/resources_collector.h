// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "hardware/block_devices.h"
#include "hardware/cpu_frequency.h"
#include "hardware/hardware_inventory.h"
#include "resources/resource_parsers.h"
#include "util/held_file.h"
#include "util/held_files_by_name.h"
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
  // From now on keep the kernel's files open between snapshots.
  void holdKernelFiles();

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

  HoldRule procHold_;
  HoldRule sysHold_;
  Hold procFiles_ = Hold::No;        // for this snapshot: the one-record proc files,
  Hold procRecordFiles_ = Hold::No;  // those of many records
  Hold sysFiles_ = Hold::No;         // and the sysfs attributes
  HeldFile statFile_;
  HeldFile meminfoFile_;
  HeldFile loadavgFile_;
  HeldFile uptimeFile_;
  HeldFile routeFile_;
  HeldFile netDevFile_;
  HeldFilesByName operstates_;  // of the interfaces net/dev lists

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
