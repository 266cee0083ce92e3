// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gpu/gpu_record.h"
#include "gpu/gpu_sysfs.h"
#include "util/held_file.h"

namespace vantrel {

// The sysfs readings of every GPU, each through its vendor's reader (the
// vendor table), with the files of each GPU kept between snapshots.
class GpuSysfsSource {
 public:
  // For a reader: the busy and memory files of the GPUs stay open between
  // snapshots, below a sys root that holds files.
  void holdKernelFiles(const HeldRoot& sysRoot) { sysRoot_ = sysRoot; }

  // Whether the GPU at an index may be read now (the wake policy's answer).
  using MayRead = std::function<bool(std::size_t gpu)>;

  // Resets every GPU's readings and refills those of the GPUs that may be
  // read. A held file is never read while its GPU may not be: an open
  // descriptor does not wake the device, a read does.
  void refresh(std::vector<GpuRecord>& gpus, const MayRead& mayRead);

 private:
  HeldRoot sysRoot_;
  std::vector<GpuSysfsFiles> files_;  // one per GPU, in the order of the list
};

}  // namespace vantrel
