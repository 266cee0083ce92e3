// SPDX-License-Identifier: MIT
#include "hardware/cpu_frequency.h"

#include <limits>

#include "util/files.h"
#include "util/record_writer.h"
#include "util/text.h"

namespace vantrel {

std::vector<std::string> discoverCpuFrequencyFiles(const std::string& sysRoot) {
  std::vector<std::string> files;
  const std::string policies = joinPath(sysRoot, "devices/system/cpu/cpufreq");
  for (const std::string& name : listDirectory(policies)) {
    if (!startsWith(name, "policy") || !isAllDigits(std::string_view(name).substr(6))) continue;
    std::string file = joinPath(joinPath(policies, name), "scaling_cur_freq");
    if (pathExists(file)) files.push_back(std::move(file));
  }
  return files;
}

void addCpuinfoFrequency(std::string_view line, FrequencyMean& mean) {
  if (!startsWith(line, "cpu MHz")) return;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  if (auto mhz = parseDouble(trimView(line.substr(colon + 1)))) mean.add(*mhz);
}

void addCpuinfoFrequencies(std::string_view cpuinfo, FrequencyMean& mean) {
  forEachLine(cpuinfo, [&](std::string_view line) {
    addCpuinfoFrequency(line, mean);
    return true;
  });
}

void writeCpuFrequency(RecordWriter& writer, const std::vector<std::string>& policyFiles,
                       const std::string& cpuinfoPath, CpuFrequencyFiles& files,
                       const HeldRoots& roots) {
  FrequencyMean mean;
  files.heldPolicies.resize(policyFiles.size());
  for (std::size_t i = 0; i < policyFiles.size(); ++i) {
    if (!files.scalingCurFreq.readFirstLine(roots.sys, policyFiles[i], files.heldPolicies[i]))
      continue;
    if (auto khz = parseUnsigned(files.scalingCurFreq.text(), 10))
      mean.add(static_cast<double>(*khz) / 1000.0);
  }
  if (mean.count == 0 && roots.proc.holds()) {
    // Held: the kernel's text is read again whole through the descriptor, into
    // a buffer kept between snapshots. As read line by line, a line cut by the
    // size bound is left out.
    if (files.heldCpuinfo.readInto(roots.proc, cpuinfoPath, files.cpuinfo)) {
      std::string_view text = files.cpuinfo;
      if (text.size() >= kMaxFileBytes) text = text.substr(0, text.rfind('\n') + 1);
      addCpuinfoFrequencies(text, mean);
    }
  } else if (mean.count == 0) {
    files.heldCpuinfo.close();
    // Line by line: on a machine of thousands of CPUs the file runs to
    // megabytes, of which only the clock lines matter.
    forEachLineOfFile(cpuinfoPath, files.cpuinfo, [&](std::string_view line) {
      addCpuinfoFrequency(line, mean);
      return true;
    });
  }
  if (mean.count == 0) return;
  writer.begin("frequency").text("cpu").rounded(mean.mean()).text("MHz").end();
}

}  // namespace vantrel
