// SPDX-License-Identifier: MIT
#include "gpu/sysfs_source.h"

#include "gpu/gpu_vendors.h"

namespace vantrel {

void GpuSysfsSource::refresh(std::vector<GpuRecord>& gpus, const MayRead& mayRead) {
  files_.resize(gpus.size());
  const Hold hold = sysHold_.choose(sysRoot_, Hold::OneRecord);
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    if (mayRead(i)) {
      files_[i].hold = hold;
      readSysfsMetrics(gpus[i], files_[i]);
    } else {
      resetReadings(gpus[i]);
    }
  }
}

}  // namespace vantrel
