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

// What the readers of the files a GPU's driver publishes in sysfs share: the
// held files, the wildcard sources of clocks and the reset.

// The busy and memory files of one GPU, read again at every snapshot that
// reads the GPU: in a reader on sysfs they stay open between reads (below
// root), while the GPU's device directory is the one its card's name named
// when they were opened. So is AMD's table of clock levels; the other clock
// files are found anew at every read and are not held.
struct GpuSysfsFiles {
  HeldRoot root;
  DeviceDirectory device;
  HeldFile busy;
  HeldFile vramUsed;
  HeldFile vramTotal;
  HeldFile gttUsed;
  HeldFile gttTotal;
  HeldFile sclkTable;
  FileBuffer line;
  std::string sclkText;

  void letGo() {
    for (HeldFile* file : {&busy, &vramUsed, &vramTotal, &gttUsed, &gttTotal, &sclkTable})
      file->close();
  }
};

// The first line of a file below the GPU's device directory, as readFirstLine,
// through one of its held files.
std::optional<std::string_view> readDeviceLine(const GpuRecord& gpu, std::string_view name,
                                               HeldFile& file, GpuSysfsFiles& files);

// A wildcard path pattern whose matches are read as numbers and divided by
// divisor (Hz to MHz and the like).
struct GlobSource {
  std::string pattern;
  std::uint64_t divisor = 1;
};

inline constexpr std::uint64_t kHzPerMhz = 1000000;

// The text with the wildcard characters * ? [ and \ escaped, so that glob
// matches it literally.
std::string escapeGlob(std::string_view text);

// A pattern for the fixed wildcard pattern below a directory taken as is: the
// directory comes from the settings and must not change what is matched.
std::string patternBelow(std::string_view directory, std::string_view pattern);

// The largest reading over every match of every source, each divided by its
// source's divisor; nothing when no match could be read.
std::optional<std::uint64_t> readGlobMax(const std::vector<GlobSource>& sources);

// readGlobMax's answer as a clock in MHz.
std::optional<double> readGlobMaxMhz(const std::vector<GlobSource>& sources);

// Every reading back to unknown.
void resetReadings(GpuRecord& gpu);

}  // namespace vantrel
