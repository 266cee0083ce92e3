// SPDX-License-Identifier: MIT
#include "gpu/gpu_intel.h"

#include <optional>
#include <string>

namespace vantrel {

namespace {

// Searches in two passes, actual clocks before requested ones, each pass taking the per-tile files
// and both card layouts together.
std::optional<double> readIntelClock(const GpuRecord& gpu) {
  const std::string& device = gpu.devicePath;
  const std::string& card = gpu.cardPath;
  auto actual = readGlobMaxMhz({{patternBelow(device, "tile*/gt*/freq*/act_freq"), 1},
                                {patternBelow(card, "gt/gt*/rps_act_freq_mhz"), 1},
                                {patternBelow(card, "gt_act_freq_mhz"), 1}});
  // Tests for a reading, not its size: an actual clock of 0 is still returned.
  if (actual) return actual;
  return readGlobMaxMhz({{patternBelow(device, "tile*/gt*/freq*/cur_freq"), 1},
                         {patternBelow(card, "gt/gt*/rps_cur_freq_mhz"), 1},
                         {patternBelow(card, "gt_cur_freq_mhz"), 1}});
}

}  // namespace

// The -1 left when nothing reads lets readDevfreqSysfs try its files.
void readIntelSysfs(GpuRecord& gpu, GpuSysfsFiles&) {
  gpu.frequencyMhz = readIntelClock(gpu).value_or(-1.0);
}

}  // namespace vantrel
