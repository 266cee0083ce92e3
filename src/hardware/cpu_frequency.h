// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_buffer.h"
#include "util/record_writer.h"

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

// The read buffers of the CPU clock record, kept by the collector between
// snapshots: a policy's scaling_cur_freq, and the cpuinfo line at hand (the
// file is read line by line) or, when cpuinfo is held, its whole text; in a
// reader the policies' files and cpuinfo held open, policies in their order.
struct CpuFrequencyFiles {
  FileBuffer scalingCurFreq;
  std::string cpuinfo;
  std::vector<HeldFile> heldPolicies;
  HeldFile heldCpuinfo{ReadEnd::EndOfFile};
};

// At most one "frequency" record with first field "cpu": the mean of the
// policies' current clocks, or of the cpuinfo clocks when no policy reads.
// The policies' files lie below the sys root, cpuinfo below the proc root.
void writeCpuFrequency(RecordWriter& writer, const std::vector<std::string>& policyFiles,
                       const std::string& cpuinfoPath, CpuFrequencyFiles& files,
                       const HeldRoots& roots = {});

}  // namespace vantrel
