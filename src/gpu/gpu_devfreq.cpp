// SPDX-License-Identifier: MIT
#include "gpu/gpu_devfreq.h"

namespace vantrel {

// A clock of 0 counts as a reading and is kept; only a negative one is looked up here.
void readDevfreqSysfs(GpuRecord& gpu, GpuSysfsFiles&) {
  if (gpu.frequencyMhz >= 0) return;
  gpu.frequencyMhz =
      readGlobMaxMhz({{patternBelow(gpu.devicePath, "devfreq/*/cur_freq"), kHzPerMhz},
                      {patternBelow(gpu.devicePath, "hwmon/hwmon*/freq1_input"), kHzPerMhz}})
          .value_or(-1.0);
}

}  // namespace vantrel
