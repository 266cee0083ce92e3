// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

#include "gpu/drm_clients.h"
#include "gpu/gpu_discovery.h"
#include "gpu/wake_policy.h"
#include "sensors/sensors_collector.h"
#include "util/held_file.h"
#include "util/source_paths.h"

namespace vantrel {

// The GPU room's wake policy as the sensors snapshot asks it whether the
// device of an hwmon chip may be read now. It keeps a GPU list of its own
// (found at the first snapshot that asks, without product names), its own
// DRM client tracker and its own policy: in a reader the history of the
// GPUs' clients, which tells an idle GPU, is gathered at every sensors
// snapshot whether or not the reader is asked for gpus. A one-shot run
// gathers none, so it reads every GPU that is awake.
class SensorWake final : public DeviceWakeQuestions {
 public:
  SensorWake(const SourcePaths& paths, std::uint64_t discoveryIntervalMs);

  // The reader modes: the client history is gathered, the DRM nodes watched
  // and the clients' fdinfo files held, as the GPU collector does.
  void forReader(const HeldRoots& roots);

  void beginSnapshot() override;
  bool mayRead(const std::string& deviceDirectory) override;
  void endSnapshot() override;

 private:
  std::string sysRoot_;
  std::string procRoot_;
  std::string drmDevicePath_;
  bool nvidiaFixture_;
  bool reader_ = false;
  bool discovered_ = false;
  bool anyGpu_ = false;
  GpuDiscovery gpus_;
  DrmClientTracker clients_;
  GpuWakePolicy policy_;
};

}  // namespace vantrel
