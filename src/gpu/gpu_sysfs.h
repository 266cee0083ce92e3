// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu_record.h"
#include "util/file_buffer.h"
#include "util/held_file.h"

namespace vantrel {

// The busy and memory files of one GPU, read again at every snapshot that
// reads the GPU: in a reader on sysfs they stay open between reads (hold).
// So is AMD's table of clock levels; the other clock files are found anew at
// every read and are not held.
struct GpuSysfsFiles {
  Hold hold = Hold::No;
  HeldFile busy;
  HeldFile vramUsed;
  HeldFile vramTotal;
  HeldFile gttUsed;
  HeldFile gttTotal;
  HeldFile sclkTable;
  FileBuffer line;
  std::string sclkText;
};

// A wildcard path pattern whose matches are read as numbers and divided by
// divisor (Hz to MHz and the like).
struct GlobSource {
  std::string pattern;
  std::uint64_t divisor = 1;
};

// The text with the wildcard characters * ? [ and \ escaped, so that glob
// matches it literally.
std::string escapeGlob(std::string_view text);

// A pattern for the fixed wildcard pattern below a directory taken as is: the
// directory comes from the settings and must not change what is matched.
std::string patternBelow(std::string_view directory, std::string_view pattern);

// The largest reading over every match of every source, each divided by its
// source's divisor; nothing when no match could be read.
std::optional<std::uint64_t> readGlobMax(const std::vector<GlobSource>& sources);

// The clock of the level marked current ("1: 1800Mhz *") in an AMD
// pp_dpm_sclk table, in MHz; -1 when no marked level has a readable clock.
double parseCurrentSclkMhz(std::string_view table);

// Every reading back to unknown.
void resetReadings(GpuRecord& gpu);

// The readings of the files AMD's and Intel's drivers publish: busy share,
// memory and the current clock for AMD, the current clock for Intel (-1 when
// none reads). The vendor table names them.
void readAmdSysfs(GpuRecord& gpu, GpuSysfsFiles& files);
void readIntelSysfs(GpuRecord& gpu, GpuSysfsFiles& files);

// Resets the readings, then fills busy, memory and clock from sysfs below the
// GPU's card and device directories; the first form opens, reads and closes
// each file.
void readSysfsMetrics(GpuRecord& gpu);
void readSysfsMetrics(GpuRecord& gpu, GpuSysfsFiles& files);

}  // namespace vantrel
