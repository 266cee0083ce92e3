// SPDX-License-Identifier: MIT
#include "gpu/gpu_sysfs.h"

#include <glob.h>

#include <algorithm>
#include <limits>

#include "gpu/gpu_vendors.h"
#include "util/files.h"
#include "util/text.h"

namespace vantrel {

namespace {

// Fills a GpuRecord's busy share, memory and clock from sysfs, starting each time from unknown
// values. The record's vendor ID picks a reader from the vendor table, and the generic clock files
// are tried only if that reader left the clock unknown. Clock files whose paths vary are found
// through wildcard patterns, and the largest match wins. AMD's fixed paths go through the files
// and buffers of GpuSysfsFiles, which the caller can keep between reads.
constexpr std::uint64_t kHzPerMhz = 1000000;
constexpr std::string_view kMhz = "mhz";

bool isGlobSpecial(char c) {
  return c == '*' || c == '?' || c == '[' || c == '\\';
}

// Matches come back unsorted, which is enough because readGlobMax only looks for the largest
// value. No match or a glob error gives an empty list.
std::vector<std::string> expandPattern(const std::string& pattern) {
  std::vector<std::string> paths;
  glob_t matches{};
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches) == 0) {
    // The paths are copied out because globfree releases the ones glob allocated.
    paths.assign(matches.gl_pathv, matches.gl_pathv + matches.gl_pathc);
  }
  ::globfree(&matches);
  return paths;
}

std::optional<double> optionalMhz(std::optional<std::uint64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

// The number written right before "mhz" in a lower-cased line.
double clockBeforeUnit(std::string_view line, std::size_t unit) {
  // Walks back from the unit over digits and dots. In "1: 1800mhz *" the unit is at 7 and start
  // stops at 3, leaving "1800". With no digit right before the unit the text is empty.
  std::size_t start = unit;
  while (start > 0 &&
         ((line[start - 1] >= '0' && line[start - 1] <= '9') || line[start - 1] == '.'))
    --start;
  return parseDouble(line.substr(start, unit - start)).value_or(-1.0);
}

// The first line of a file below the GPU's device directory, as readFirstLine.
std::optional<std::string_view> readDeviceLine(const GpuRecord& gpu, std::string_view name,
                                               HeldFile& file, GpuSysfsFiles& files) {
  if (!files.line.readFirstLine(joinPath(gpu.devicePath, name), file, files.hold))
    return std::nullopt;
  // The text sits in files.line, which every such read shares, so a caller must parse it before
  // reading the next file.
  return files.line.text();
}

void readAmdBusy(GpuRecord& gpu, GpuSysfsFiles& files) {
  auto busy = readDeviceLine(gpu, "gpu_busy_percent", files.busy, files);
  if (busy) gpu.busyPercent = parseDouble(*busy).value_or(-1.0);
}

// Used and total of one memory pool, when both read and the total is not 0.
std::optional<std::pair<std::uint64_t, std::uint64_t>> readPool(const GpuRecord& gpu,
                                                                std::string_view pool,
                                                                HeldFile& usedFile,
                                                                HeldFile& totalFile,
                                                                GpuSysfsFiles& files) {
  const std::string prefix = "mem_info_" + std::string(pool);
  // Parses to a number at once, so reading the total can reuse the line buffer that held the used
  // count.
  auto readNumber = [&](const char* suffix, HeldFile& file) -> std::optional<std::uint64_t> {
    auto line = readDeviceLine(gpu, prefix + suffix, file, files);
    if (!line) return std::nullopt;
    return parseUnsigned(*line, 10);
  };
  auto used = readNumber("_used", usedFile);
  auto total = readNumber("_total", totalFile);
  if (!used || !total || *total == 0) return std::nullopt;
  // The two files are read one after the other and may disagree; capping used keeps it from
  // exceeding the total.
  return std::pair{std::min(*used, *total), *total};
}

// The gtt pool is used only when vram gives no usable pair. Its total is not stored, so
// memoryTotalBytes stays at the -1 set by resetReadings.
void readAmdMemory(GpuRecord& gpu, GpuSysfsFiles& files) {
  if (auto vram = readPool(gpu, "vram", files.vramUsed, files.vramTotal, files)) {
    gpu.memoryUsedBytes = toSignedBytes(vram->first);
    gpu.memoryTotalBytes = toSignedBytes(vram->second);
    gpu.memoryKind = "vram";
  } else if (auto gtt = readPool(gpu, "gtt", files.gttUsed, files.gttTotal, files)) {
    gpu.memoryUsedBytes = toSignedBytes(gtt->first);
    gpu.memoryKind = "shared";
  }
}

std::optional<double> readIntelClock(const GpuRecord& gpu) {
  const std::string& device = gpu.devicePath;
  const std::string& card = gpu.cardPath;
  // The patterns cover several sysfs layouts, below the device and below the card; those that
  // match nothing add nothing.
  auto actual = readGlobMax({{patternBelow(device, "tile*/gt*/freq*/act_freq"), 1},
                             {patternBelow(card, "gt/gt*/rps_act_freq_mhz"), 1},
                             {patternBelow(card, "gt_act_freq_mhz"), 1}});
  // A reading of 0 is still a reading, so the cur_freq files are consulted only when no act_freq
  // file could be read.
  if (actual) return optionalMhz(actual);
  return optionalMhz(readGlobMax({{patternBelow(device, "tile*/gt*/freq*/cur_freq"), 1},
                                  {patternBelow(card, "gt/gt*/rps_cur_freq_mhz"), 1},
                                  {patternBelow(card, "gt_cur_freq_mhz"), 1}}));
}

double readAmdClock(const GpuRecord& gpu, GpuSysfsFiles& files) {
  // The hwmon value is in Hz: 1800000000 divided by 1000000 gives 1800. The level table is read
  // only when no hwmon file gives a number.
  auto hwmon = readGlobMax({{patternBelow(gpu.devicePath, "hwmon/hwmon*/freq1_input"), kHzPerMhz}});
  if (hwmon) return static_cast<double>(*hwmon);
  std::string& table = files.sclkText;
  if (!files.sclkTable.readInto(joinPath(gpu.devicePath, "pp_dpm_sclk"), table, files.hold))
    return -1.0;
  return parseCurrentSclkMhz(table);
}

std::optional<double> readGenericClock(const GpuRecord& gpu) {
  return optionalMhz(
      readGlobMax({{patternBelow(gpu.devicePath, "devfreq/*/cur_freq"), kHzPerMhz},
                   {patternBelow(gpu.devicePath, "hwmon/hwmon*/freq1_input"), kHzPerMhz}}));
}

}  // namespace

std::string escapeGlob(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (isGlobSpecial(c)) escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

std::string patternBelow(std::string_view directory, std::string_view pattern) {
  // Only the directory is escaped; the pattern keeps its wildcards. A directory "/a[1]" becomes
  // "/a\[1]" and matches just itself.
  return joinPath(escapeGlob(directory), pattern);
}

std::optional<std::uint64_t> readGlobMax(const std::vector<GlobSource>& sources) {
  std::optional<std::uint64_t> largest;
  for (const GlobSource& source : sources) {
    // Skipping a zero divisor avoids a division by zero below.
    if (source.divisor == 0) continue;
    for (const std::string& path : expandPattern(source.pattern)) {
      auto reading = readUnsignedFile(path);
      if (!reading) continue;
      // Integer division drops the fraction, so 1999999 Hz counts as 1 MHz.
      std::uint64_t scaled = *reading / source.divisor;
      if (!largest || scaled > *largest) largest = scaled;
    }
  }
  return largest;
}

double parseCurrentSclkMhz(std::string_view table) {
  double clock = -1.0;
  forEachLine(table, [&](std::string_view line) {
    // Returning true moves on to the next line, returning false ends the scan.
    if (line.find('*') == std::string_view::npos) return true;
    // Lower-casing lets "Mhz" and "MHz" both match the unit.
    std::string lower = toLower(line);
    std::size_t unit = lower.find(kMhz);
    if (unit == std::string::npos) return true;
    clock = clockBeforeUnit(lower, unit);
    // The first marked line that carries a unit settles the result.
    return false;
  });
  return clock;
}

void resetReadings(GpuRecord& gpu) {
  gpu.busyPercent = -1.0;
  gpu.memoryUsedBytes = -1;
  gpu.memoryTotalBytes = -1;
  gpu.memoryKind = "unknown";
  gpu.frequencyMhz = -1.0;
}

void readAmdSysfs(GpuRecord& gpu, GpuSysfsFiles& files) {
  readAmdBusy(gpu, files);
  readAmdMemory(gpu, files);
  gpu.frequencyMhz = readAmdClock(gpu, files);
}

// The files parameter is unnamed because Intel needs none of them, but the signature must fit the
// readSysfs pointer in the vendor table.
void readIntelSysfs(GpuRecord& gpu, GpuSysfsFiles&) {
  gpu.frequencyMhz = readIntelClock(gpu).value_or(-1.0);
}

void readSysfsMetrics(GpuRecord& gpu) {
  GpuSysfsFiles files;
  readSysfsMetrics(gpu, files);
}

void readSysfsMetrics(GpuRecord& gpu, GpuSysfsFiles& files) {
  // Resetting comes before the path check, so a GPU without a device directory shows unknown
  // values instead of those of an earlier snapshot.
  resetReadings(gpu);
  if (gpu.devicePath.empty()) return;
  // The reader is null for NVIDIA and for unlisted vendors, which then get only the generic clock.
  if (auto readVendorFiles = gpuVendor(gpu.vendorId).readSysfs) readVendorFiles(gpu, files);
  if (gpu.frequencyMhz < 0) gpu.frequencyMhz = readGenericClock(gpu).value_or(-1.0);
}

}  // namespace vantrel
