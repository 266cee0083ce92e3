// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include "gpu/gpu_collector.h"
#include "power/power_collector.h"
#include "processes/process_collector.h"
#include "resources/resources_collector.h"
#include "storage/storage_collector.h"
#include "thermals/thermal_collector.h"
#include "util/source_paths.h"

namespace vantrel {

// The power collector reads root-only counters; when the process runs as
// root it takes the built-in locations whatever the environment says.
SourcePaths powerCollectorPaths();

std::uint64_t defaultClockTicks();
std::uint64_t defaultPageSizeBytes();
std::uint64_t pageSizeKiBFromEnvironment();

// The six collectors of one run, built in order and destroyed in reverse.
class CollectorSet {
 public:
  CollectorSet();

  // Writes one complete snapshot of the given kind word; unknown words write nothing.
  void writeSnapshot(std::string_view kind, std::ostream& out);

  const SourcePaths& resourcesPaths() const { return resourcesPaths_; }

 private:
  SourcePaths resourcesPaths_;
  ResourcesCollector resources_;
  ProcessCollector processes_;
  ThermalCollector thermals_;
  StorageCollector storage_;
  GpuCollector gpus_;
  PowerCollector power_;
};

}  // namespace vantrel
