// SPDX-License-Identifier: MIT
#include "app/sensor_wake.h"

namespace vantrel {

// Answers whether a sensors snapshot may read a device, using a wake policy over the GPUs found.
// beginSnapshot must run first, since mayRead relies on its result; endSnapshot then gathers
// client history.
SensorWake::SensorWake(const SourcePaths& paths, std::uint64_t discoveryIntervalMs)
    : sysRoot_(paths.sysRoot),
      procRoot_(paths.procRoot),
      drmDevicePath_(paths.drmDevicePath),
      nvidiaFixture_(!paths.nvidiaFixturePath.empty()),
      clients_(paths.procRoot, discoveryIntervalMs),
      policy_(paths.sysRoot) {}

void SensorWake::forReader(const HeldRoots& roots) {
  reader_ = true;
  clients_.watchDeviceNodes(drmDevicePath_);
  clients_.holdKernelFiles(roots.proc);
}

void SensorWake::beginSnapshot() {
  // Discovery runs once per object and its list is kept, while the policy decides afresh at each
  // snapshot.
  if (!discovered_) {
    discovered_ = true;
    // The policy needs the GPUs' devices and drivers, not their names.
    gpus_ = discoverDrmGpus(sysRoot_, procRoot_, "");
    anyGpu_ = !gpus_.gpus.empty() || !gpus_.nvidiaDriverGpus.empty();
  }
  if (anyGpu_) {
    policy_.decide(gpus_.gpus, gpus_.nvidiaDriverGpus, gpus_.nvidiaPresent || nvidiaFixture_,
                   clients_);
  }
}

bool SensorWake::mayRead(const std::string& deviceDirectory) {
  // With no GPU found the policy was never asked to decide, so every device may be read.
  return !anyGpu_ || policy_.mayReadDevice(deviceDirectory);
}

void SensorWake::endSnapshot() {
  if (reader_ && !gpus_.gpus.empty()) policy_.gatherClientHistory(gpus_.gpus, clients_);
}

}  // namespace vantrel
