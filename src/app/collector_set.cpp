// SPDX-License-Identifier: MIT
#include "app/collector_set.h"

#include "app/snapshot_kinds.h"

namespace vantrel {

CollectorSet::CollectorSet() : CollectorSet(Settings::fromEnvironment()) {}

CollectorSet::CollectorSet(const Settings& settings)
    : resourcesPaths_(settings.paths),
      resources_(resourcesPaths_),
      processes_(resourcesPaths_, settings.clockTicks, settings.pageSizeKiB),
      thermals_(resourcesPaths_),
      storage_(resourcesPaths_),
      gpus_(resourcesPaths_, settings.gpuDiscoveryIntervalMs),
      power_(settings.powerPaths),
      gpuProcesses_(gpus_) {}

void CollectorSet::holdKernelFiles() {
  resources_.holdKernelFiles();
  processes_.holdKernelFiles();
  thermals_.holdKernelFiles();
  power_.holdKernelFiles();
  gpus_.holdKernelFiles();
}

void CollectorSet::writeSnapshot(std::string_view kind, std::ostream& out) {
  if (const SnapshotKindRow* row = findSnapshotKind(kind)) row->writeSnapshot(*this, out);
}

}  // namespace vantrel
