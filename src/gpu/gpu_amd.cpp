// SPDX-License-Identifier: MIT
#include "gpu/gpu_amd.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "util/files.h"
#include "util/text.h"

namespace vantrel {

namespace {

constexpr std::string_view kMhz = "mhz";

// The number written right before "mhz" in a lower-cased line.
double clockBeforeUnit(std::string_view line, std::size_t unit) {
  // Walks back from the unit over digits and dots. In "1: 1800mhz *" the unit is at 7 and start
  // stops at 3, behind the blank, so the level number is left out and 1800 is parsed.
  std::size_t start = unit;
  while (start > 0 &&
         ((line[start - 1] >= '0' && line[start - 1] <= '9') || line[start - 1] == '.'))
    --start;
  return parseDouble(line.substr(start, unit - start)).value_or(-1.0);
}

void readAmdBusy(GpuRecord& gpu, GpuSysfsFiles& files) {
  auto busy = readDeviceLine(gpu, "gpu_busy_percent", files.busy, files);
  // A file that gives no line leaves busyPercent as it was; a line that is no number sets it to
  // -1.
  if (busy) gpu.busyPercent = parseDouble(*busy).value_or(-1.0);
}

// Used and total of one memory pool, when both read and the total is not 0.
std::optional<std::pair<std::uint64_t, std::uint64_t>> readPool(const GpuRecord& gpu,
                                                                std::string_view pool,
                                                                HeldFile& usedFile,
                                                                HeldFile& totalFile,
                                                                GpuSysfsFiles& files) {
  const std::string prefix = "mem_info_" + std::string(pool);
  auto readNumber = [&](const char* suffix, HeldFile& file) -> std::optional<std::uint64_t> {
    auto line = readDeviceLine(gpu, prefix + suffix, file, files);
    if (!line) return std::nullopt;
    return parseUnsigned(*line, 10);
  };
  auto used = readNumber("_used", usedFile);
  auto total = readNumber("_total", totalFile);
  // Half a pair is useless, and a zero total counts as no pool, which lets readAmdMemory go on
  // from VRAM to GTT.
  if (!used || !total || *total == 0) return std::nullopt;
  // The two files are read one after the other and may disagree, so used is capped: 9 used of 8
  // gives 8 of 8.
  return std::pair{std::min(*used, *total), *total};
}

void readAmdMemory(GpuRecord& gpu, GpuSysfsFiles& files) {
  if (auto vram = readPool(gpu, "vram", files.vramUsed, files.vramTotal, files)) {
    gpu.memoryUsedBytes = toSignedBytes(vram->first);
    gpu.memoryTotalBytes = toSignedBytes(vram->second);
    gpu.memoryKind = "vram";
  } else if (auto gtt = readPool(gpu, "gtt", files.gttUsed, files.gttTotal, files)) {
    // Only the used amount is taken from GTT. Its total must still be readable and nonzero for
    // readPool to succeed, but memoryTotalBytes keeps its earlier value.
    gpu.memoryUsedBytes = toSignedBytes(gtt->first);
    gpu.memoryKind = "shared";
  }
}

double readAmdClock(const GpuRecord& gpu, GpuSysfsFiles& files) {
  // A hwmon clock wins, and the level table is read only without one. The wildcard is there
  // because the hwmon directory's number is not fixed.
  auto hwmon = readGlobMax({{patternBelow(gpu.devicePath, "hwmon/hwmon*/freq1_input"), kHzPerMhz}});
  if (hwmon) return static_cast<double>(*hwmon);
  std::string& table = files.sclkText;
  if (!files.sclkTable.readInto(files.root, joinPath(gpu.devicePath, "pp_dpm_sclk"), table))
    return -1.0;
  return parseCurrentSclkMhz(table);
}

}  // namespace

double parseCurrentSclkMhz(std::string_view table) {
  double clock = -1.0;
  forEachLine(table, [&](std::string_view line) {
    if (line.find('*') == std::string_view::npos) return true;
    std::string lower = toLower(line);
    std::size_t unit = lower.find(kMhz);
    // A marked line without the unit is passed over and the search goes on. The first marked line
    // with it ends the scan, even if its number is unreadable and the clock is -1.
    if (unit == std::string::npos) return true;
    clock = clockBeforeUnit(lower, unit);
    return false;
  });
  return clock;
}

void readAmdSysfs(GpuRecord& gpu, GpuSysfsFiles& files) {
  readAmdBusy(gpu, files);
  readAmdMemory(gpu, files);
  // Unlike the busy share and memory, the frequency is overwritten on every call, with -1 when
  // neither source gives a clock.
  gpu.frequencyMhz = readAmdClock(gpu, files);
}

}  // namespace vantrel
