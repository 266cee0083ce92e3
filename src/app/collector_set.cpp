// SPDX-License-Identifier: MIT
#include "app/collector_set.h"

#include "app/snapshot_kinds.h"

namespace vantrel {

// Builds all collectors of a run from a single Settings value, then acts on them as a group: one
// call hands them the kernel roots to hold, another finds the row for a kind word and lets it
// write from this set.
CollectorSet::CollectorSet() : CollectorSet(Settings::fromEnvironment()) {}

// Members are initialised in the order the class declares them, not in the order listed here.
// resourcesPaths_ must stay ahead of the collectors built from it, gpus_ ahead of sensorWake_ and
// gpuProcesses_, and sensorWake_ ahead of sensors_.
CollectorSet::CollectorSet(const Settings& settings)
    : resourcesPaths_(settings.paths),
      resources_(resourcesPaths_),
      processes_(resourcesPaths_, settings.clockTicks, settings.pageSizeKiB),
      thermals_(resourcesPaths_),
      storage_(resourcesPaths_),
      gpus_(resourcesPaths_, settings.gpuDiscoveryIntervalMs),
      power_(settings.powerPaths),
      system_(resourcesPaths_),
      cgroups_(resourcesPaths_),
      sensorWake_(gpus_),
      sensors_(resourcesPaths_, &sensorWake_),
      gpuProcesses_(gpus_) {}

void CollectorSet::holdKernelFiles() {
  const HeldRoots roots{HeldRoot::of(resourcesPaths_.procRoot, descriptorBudget_),
                        HeldRoot::of(resourcesPaths_.sysRoot, descriptorBudget_)};
  // The power collector's roots are its own (the defaults when run as root).
  const SourcePaths& powerPaths = power_.paths();
  // Each power root is compared separately: an equal path reuses the root made above, and only a
  // differing one gets its own.
  const HeldRoots powerRoots{powerPaths.procRoot == resourcesPaths_.procRoot
                                 ? roots.proc
                                 : HeldRoot::of(powerPaths.procRoot, descriptorBudget_),
                             powerPaths.sysRoot == resourcesPaths_.sysRoot
                                 ? roots.sys
                                 : HeldRoot::of(powerPaths.sysRoot, descriptorBudget_)};
  resources_.holdKernelFiles(roots);
  processes_.holdKernelFiles(roots);
  thermals_.holdKernelFiles(roots);
  power_.holdKernelFiles(powerRoots);
  gpus_.holdKernelFiles(roots);
  system_.holdKernelFiles(roots);
  cgroups_.holdKernelFiles(roots, descriptorBudget_);
  sensors_.holdKernelFiles(roots);
}

void CollectorSet::writeSnapshot(std::string_view kind, std::ostream& out) {
  if (const SnapshotKindRow* row = findSnapshotKind(kind)) row->writeSnapshot(*this, out);
}

}  // namespace vantrel
