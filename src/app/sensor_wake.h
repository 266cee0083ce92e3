// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "gpu/gpu_collector.h"
#include "sensors/sensors_collector.h"

namespace vantrel {

// The sensors snapshot's questions, answered by the GPU collector's own wake
// policy: the same GPUs, decision and client history as the gpus snapshot,
// the history gathered by the sensors snapshot only in a reader and only
// while no gpus or gpu-processes snapshot keeps it moving.
class SensorWake final : public DeviceWakeQuestions {
 public:
  explicit SensorWake(GpuCollector& room) : room_(room) {}

  void beginSnapshot() override { room_.decideSnapshot(); }
  bool mayRead(const std::string& deviceDirectory) override {
    return room_.wakePolicy().mayReadDevice(deviceDirectory);
  }
  void endSnapshot() override { room_.keepClientHistory(); }

 private:
  GpuCollector& room_;
};

}  // namespace vantrel
