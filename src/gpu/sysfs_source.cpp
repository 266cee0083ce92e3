// SPDX-License-Identifier: MIT
#include "gpu/sysfs_source.h"

#include "gpu/gpu_vendors.h"

namespace vantrel {

void GpuSysfsSource::refresh(std::vector<GpuRecord>& gpus, const MayRead& mayRead) {
  files_.resize(gpus.size());
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    if (mayRead(i)) {
      GpuSysfsFiles& files = files_[i];
      files.root = sysRoot_;
      // The card's name can pass to another GPU (a driver bound again); what
      // is held then belongs to the one before.
      if (sysRoot_.holds() && !files.device.unchanged(gpus[i].devicePath)) files.letGo();
      readSysfsMetrics(gpus[i], files);
    } else {
      resetReadings(gpus[i]);
    }
  }
}

}  // namespace vantrel
