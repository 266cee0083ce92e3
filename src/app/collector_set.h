// SPDX-License-Identifier: MIT
#pragma once

#include <ostream>
#include <string_view>

#include "app/sensor_wake.h"
#include "app/settings.h"
#include "cgroups/cgroup_collector.h"
#include "gpu/gpu_collector.h"
#include "gpu/gpu_process_collector.h"
#include "power/power_collector.h"
#include "processes/process_collector.h"
#include "resources/resources_collector.h"
#include "sensors/sensors_collector.h"
#include "storage/storage_collector.h"
#include "thermals/thermal_collector.h"
#include "system/system_collector.h"
#include "util/held_file.h"
#include "util/source_paths.h"

namespace vantrel {

// The collectors of one run, built in order and destroyed in reverse.
class CollectorSet {
 public:
  // With the settings of the environment.
  CollectorSet();
  explicit CollectorSet(const Settings& settings);

  // Writes one complete snapshot of the given kind word (snapshotKinds());
  // unknown words write nothing.
  void writeSnapshot(std::string_view kind, std::ostream& out);

  // The reader modes: the collectors keep the kernel files they read at every
  // request open between requests, under one descriptor budget. Whether a
  // root is a kernel file system is decided here, once per root. A one-shot
  // run reads each file once.
  void holdKernelFiles();

  const SourcePaths& resourcesPaths() const { return resourcesPaths_; }

  ResourcesCollector& resources() { return resources_; }
  ProcessCollector& processes() { return processes_; }
  ThermalCollector& thermals() { return thermals_; }
  StorageCollector& storage() { return storage_; }
  GpuCollector& gpus() { return gpus_; }
  PowerCollector& power() { return power_; }
  SystemCollector& system() { return system_; }
  CgroupCollector& cgroups() { return cgroups_; }
  SensorsCollector& sensors() { return sensors_; }
  GpuProcessCollector& gpuProcesses() { return gpuProcesses_; }

 private:
  DescriptorBudget descriptorBudget_;  // outlives the collectors' held files
  SourcePaths resourcesPaths_;
  ResourcesCollector resources_;
  ProcessCollector processes_;
  ThermalCollector thermals_;
  StorageCollector storage_;
  GpuCollector gpus_;
  PowerCollector power_;
  SystemCollector system_;
  CgroupCollector cgroups_;
  SensorWake sensorWake_;  // asks the GPU room of gpus_
  SensorsCollector sensors_;
  GpuProcessCollector gpuProcesses_;  // shares the GPU room of gpus_
};

}  // namespace vantrel
