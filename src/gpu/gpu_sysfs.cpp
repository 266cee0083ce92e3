// SPDX-License-Identifier: MIT
#include "gpu/gpu_sysfs.h"

#include <glob.h>

#include "util/files.h"

namespace vantrel {

namespace {

// These are the characters glob treats specially outside brackets. A closing bracket needs no
// entry, because it is ordinary text once its opening one is escaped.
bool isGlobSpecial(char c) {
  return c == '*' || c == '?' || c == '[' || c == '\\';
}

std::vector<std::string> expandPattern(const std::string& pattern) {
  std::vector<std::string> paths;
  glob_t matches{};
  // The matches come unsorted because the caller only takes their maximum. A failed glob,
  // including one without matches, gives an empty list.
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches) == 0) {
    paths.assign(matches.gl_pathv, matches.gl_pathv + matches.gl_pathc);
  }
  ::globfree(&matches);
  return paths;
}

}  // namespace

std::optional<std::string_view> readDeviceLine(const GpuRecord& gpu, std::string_view name,
                                               HeldFile& file, GpuSysfsFiles& files) {
  if (!files.line.readFirstLine(files.root, joinPath(gpu.devicePath, name), file))
    return std::nullopt;
  // The view points into the line buffer that all held files of this GPU share, so use or copy it
  // before the next read.
  return files.line.text();
}

// For example, gpu[0] becomes gpu\[0].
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
  return joinPath(escapeGlob(directory), pattern);
}

std::optional<std::uint64_t> readGlobMax(const std::vector<GlobSource>& sources) {
  std::optional<std::uint64_t> largest;
  for (const GlobSource& source : sources) {
    if (source.divisor == 0) continue;
    for (const std::string& path : expandPattern(source.pattern)) {
      auto reading = readUnsignedFile(path);
      if (!reading) continue;
      // Scaling comes before the comparison, so that sources in different units can compete. The
      // division drops the remainder: 1850500000 Hz with a divisor of 1000000 counts as 1850.
      std::uint64_t scaled = *reading / source.divisor;
      if (!largest || scaled > *largest) largest = scaled;
    }
  }
  return largest;
}

std::optional<double> readGlobMaxMhz(const std::vector<GlobSource>& sources) {
  const std::optional<std::uint64_t> value = readGlobMax(sources);
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

// Unknown is -1 and not 0, since an idle GPU can really read 0.
void resetReadings(GpuRecord& gpu) {
  gpu.busyPercent = -1.0;
  gpu.memoryUsedBytes = -1;
  gpu.memoryTotalBytes = -1;
  gpu.memoryKind = "unknown";
  gpu.frequencyMhz = -1.0;
}

}  // namespace vantrel
