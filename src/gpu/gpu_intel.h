// SPDX-License-Identifier: MIT
#pragma once

#include "gpu/gpu_record.h"
#include "gpu/gpu_sysfs.h"

namespace vantrel {

// The current clock that Intel's drivers publish: the fastest actual clock
// of all GTs and tiles (xe below the device, i915 below the card), else the
// fastest requested one; -1 when none reads. The vendor table names it.
void readIntelSysfs(GpuRecord& gpu, GpuSysfsFiles& files);

}  // namespace vantrel
