// SPDX-License-Identifier: MIT
#pragma once

#include "gpu/gpu_record.h"
#include "gpu/gpu_sysfs.h"

namespace vantrel {

// The clock any driver may publish through the kernel's generic interfaces
// (a devfreq device's cur_freq, else hwmon's freq1_input, both in Hz), for a
// GPU whose vendor's files gave none: the vendor table tries it after the
// vendor's reader, for every GPU.
void readDevfreqSysfs(GpuRecord& gpu, GpuSysfsFiles& files);

}  // namespace vantrel
