// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

#include "gpu/gpu_record.h"
#include "gpu/gpu_sysfs.h"

namespace vantrel {

// The clock of the level marked current ("1: 1800Mhz *") in an AMD
// pp_dpm_sclk table, in MHz; -1 when no marked level has a readable clock.
double parseCurrentSclkMhz(std::string_view table);

// The busy share, the memory (VRAM, else GTT) and the current clock (hwmon,
// else the marked shader clock level) that AMD's driver publishes; the
// vendor table names it.
void readAmdSysfs(GpuRecord& gpu, GpuSysfsFiles& files);

}  // namespace vantrel
