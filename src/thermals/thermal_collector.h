// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "util/file_buffer.h"
#include "util/held_file.h"
#include "util/source_paths.h"

namespace vantrel {

// Readings are millidegrees Celsius; anything outside 1..149999 is a sensor
// that is absent, broken or not a temperature at all.
bool isPlausibleReading(std::uint64_t milliCelsius);

// The reading in the first line of an hwmon input file.
std::optional<std::uint64_t> parseReading(std::string_view content);

// Lower is better; 100 means the input never represents the CPU package.
// Chip and label are compared without regard to case.
int sensorPriority(std::string_view chip, std::string_view label);

// Reports the CPU package temperature from the best hwmon input. The choice is
// kept while it reads plausibly and made again as soon as it does not.
class ThermalCollector {
 public:
  explicit ThermalCollector(SourcePaths paths);
  void writeSnapshot(std::ostream& out);
  // From now on keep the chosen input and the uptime file open between
  // snapshots, below the roots that hold.
  void holdKernelFiles(const HeldRoots& roots) { roots_ = roots; }

 private:
  std::optional<std::uint64_t> readChosenInput();
  void discoverSensor();
  void forgetSensor();

  SourcePaths paths_;
  std::string inputPath_;
  std::string sensorId_;
  std::string chipName_;
  std::string label_;
  std::string buffer_;
  HeldRoots roots_;
  HeldFile input_{ReadEnd::FirstShortRead, HeldShare::Kind, HeldPath::Device};
  UptimeFile uptime_;
};

}  // namespace vantrel
