// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_buffer.h"
#include "util/held_file.h"
#include "util/source_paths.h"

namespace vantrel {

// One CPU package energy zone of the power-capping class.
struct PowerZone {
  std::string path;
  std::string dirName;  // field-safe once discovery has sorted the zones
  std::string name;     // lower case, field-safe
  bool mmio = false;
};

// A zone's two counter files, held open in a reader while the zone's name
// names the same zone.
struct PowerZoneFiles {
  DeviceDirectory zone;
  HeldFile energy;
  HeldFile range;
};

// A zone directory name with exactly one ':' followed by a package index in
// lower-case hexadecimal (intel-rapl:0, intel-rapl:b); subzones such as
// intel-rapl:0:0 do not qualify.
bool isPackageZoneDirName(std::string_view dirName);

// The key under which one package is listed once, from the directory name and
// the zone's lower-cased name; nothing when the name is not a package's.
std::optional<std::string> packageZoneKey(std::string_view dirName, std::string_view lowerName);

// Whether a candidate for an already stored package replaces it: the regular
// interface beats the memory-mapped one, then the smaller directory name wins.
bool replacesStoredZone(const PowerZone& stored, const PowerZone& candidate);

// The energy counters of the CPU packages, found once per run.
class PowerCollector {
 public:
  explicit PowerCollector(SourcePaths paths);
  void writeSnapshot(std::ostream& out);
  // From now on keep the counter files and the uptime file open between
  // snapshots, below the roots that hold.
  void holdKernelFiles(const HeldRoots& roots) { roots_ = roots; }
  const SourcePaths& paths() const { return paths_; }

 private:
  void discoverZones();
  std::optional<std::uint64_t> readCounter(const PowerZone& zone, std::string_view file,
                                           HeldFile& held);

  SourcePaths paths_;
  bool zonesDiscovered_ = false;
  std::vector<PowerZone> zones_;
  HeldRoots roots_;
  std::vector<PowerZoneFiles> zoneFiles_;  // in the order of zones_
  std::string path_;
  FileBuffer line_;
  UptimeFile uptime_;
};

}  // namespace vantrel
