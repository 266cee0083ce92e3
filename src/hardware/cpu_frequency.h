// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// A running mean of clock readings in MHz.
struct FrequencyMean {
  double sum = 0.0;
  std::uint64_t count = 0;

  void add(double mhz) {
    sum += mhz;
    ++count;
  }

  // The mean in MHz; written rounded, whatever its size.
  double mean() const { return count == 0 ? 0.0 : sum / static_cast<double>(count); }
};

// The scaling_cur_freq path of every cpufreq policy (policyN) under
// devices/system/cpu/cpufreq whose file exists, in directory order.
std::vector<std::string> discoverCpuFrequencyFiles(const std::string& sysRoot);

// Adds the value of every "cpu MHz" line of a cpuinfo text: the text after
// the first ':' must be one finite number once trimmed.
void addCpuinfoFrequencies(std::string_view cpuinfo, FrequencyMean& mean);
// The same for one line.
void addCpuinfoFrequency(std::string_view line, FrequencyMean& mean);

}  // namespace vantrel
