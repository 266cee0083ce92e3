// SPDX-License-Identifier: MIT
#include "thermals/thermal_collector.h"

#include <algorithm>
#include <utility>

#include "util/files.h"
#include "util/record_writer.h"
#include "util/text.h"

namespace vantrel {

namespace {

// Picks one hwmon temperature input to stand for the CPU package and reports its reading at each
// snapshot. The chosen input is read first; only when that fails or gives an implausible value is
// the choice dropped and the hwmon directory searched again. The search ranks inputs by chip name
// and label, then by warmth, and leaves the winner's path and names in the members that the next
// snapshots use. An empty inputPath_ means that nothing is chosen.
constexpr int kUnwanted = 100;
constexpr std::string_view kInputSuffix = "_input";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Accepts temp1_input, but neither temp1_label nor fan1_input.
bool isTemperatureInput(std::string_view name) {
  return startsWith(name, "temp") && endsWith(name, kInputSuffix);
}

// A failed read and an implausible value look the same to the search: both rule the input out.
std::optional<std::uint64_t> plausibleReading(const std::string& path) {
  auto reading = readUnsignedFile(path);
  if (!reading || !isPlausibleReading(*reading)) return std::nullopt;
  return reading;
}

}  // namespace

bool isPlausibleReading(std::uint64_t milliCelsius) {
  return milliCelsius >= 1 && milliCelsius <= 149999;
}

// Without a newline find returns npos, and substr then takes the whole text.
std::optional<std::uint64_t> parseReading(std::string_view content) {
  return parseUnsigned(trimView(content.substr(0, content.find('\n'))), 10);
}

// The first matching test decides, so the order matters. On coretemp "Package id 0" gives 0 and
// "Core 0" gives 3; on k10temp "Tctl" gives 1; "CPU Temperature" on another chip gives 2, and
// "Composite" on nvme gives 100.
int sensorPriority(std::string_view chip, std::string_view label) {
  const std::string lowerChip = toLower(chip);
  const std::string lowerLabel = toLower(label);
  const bool coretemp = lowerChip == "coretemp";
  const bool k10temp = lowerChip == "k10temp";
  if (coretemp && contains(lowerLabel, "package id")) return 0;
  if (k10temp && lowerLabel == "tctl") return 1;
  if (contains(lowerLabel, "cpu") || contains(lowerLabel, "package") || lowerLabel == "tctl")
    return 2;
  if (coretemp || k10temp) return 3;
  return kUnwanted;
}

ThermalCollector::ThermalCollector(SourcePaths paths)
    : paths_(std::move(paths)), uptime_(paths_.procRoot) {}

void ThermalCollector::writeSnapshot(std::ostream& out) {
  RecordWriter writer(out);
  writer.schema("activity-thermals");
  writer.sample(uptime_.read(roots_.proc));
  std::optional<std::uint64_t> reading = readChosenInput();
  if (!reading || !isPlausibleReading(*reading)) {
    // Must come before the search, which sets the members only when it finds a winner. If it finds
    // none, the path stays empty and no temperature record is written.
    forgetSensor();
    discoverSensor();
    if (inputPath_.empty()) return;
    reading = readChosenInput();
    // The sensor was plausible during the search but not on this second read: it is reported as 0,
    // below the plausible range, and stays chosen for the next snapshot to try.
    if (!reading || !isPlausibleReading(*reading)) reading = 0;
  }
  writer.begin("temperature").text(sensorId_).text(chipName_).text(label_).number(*reading).end();
}

std::optional<std::uint64_t> ThermalCollector::readChosenInput() {
  if (inputPath_.empty() || !input_.readInto(roots_.sys, inputPath_, buffer_)) return std::nullopt;
  return parseReading(buffer_);
}

void ThermalCollector::forgetSensor() {
  input_.close();
  inputPath_.clear();
  sensorId_.clear();
  chipName_.clear();
  label_.clear();
}

void ThermalCollector::discoverSensor() {
  int bestPriority = kUnwanted;
  std::uint64_t bestReading = 0;
  const std::string classDir = joinPath(paths_.sysRoot, "class/hwmon");
  for (const std::string& entry : listDirectory(classDir)) {
    if (!startsWith(entry, "hwmon")) continue;
    const std::string chipDir = joinPath(classDir, entry);
    const std::string chip = readFirstLine(joinPath(chipDir, "name")).value_or("unknown");
    for (const std::string& input : listDirectory(chipDir)) {
      if (!isTemperatureInput(input)) continue;
      // "temp1_input" becomes "temp1", which leads to "temp1_label" and to the sensor id. Without
      // a label file the chip name is ranked as the label.
      const std::string base = input.substr(0, input.size() - kInputSuffix.size());
      std::string label = readFirstLine(joinPath(chipDir, base + "_label")).value_or(chip);
      const int priority = sensorPriority(chip, label);
      // A lower priority always wins; within one priority the warmer input,
      // and between equal readings the one listed first. An input that cannot
      // win is not read at all: reading it wakes the device behind it (a
      // sleeping discrete GPU, an NVMe drive), while its chip name and label
      // are plain attributes.
      if (priority > std::min(bestPriority, kUnwanted - 1)) continue;
      const std::string inputPath = joinPath(chipDir, input);
      const std::optional<std::uint64_t> reading = plausibleReading(inputPath);
      if (!reading) continue;
      // Priorities worse than the best are already gone, so this compares equals only: 50000
      // replaces 45000, but a second 50000 does not replace the first.
      if (priority >= bestPriority && *reading <= bestReading) continue;
      // Kept field-safe: the names are written on every snapshot.
      inputPath_ = inputPath;
      sensorId_ = sanitizeField(entry + "/" + base);
      chipName_ = sanitizeField(chip);
      label_ = sanitizeField(label);
      bestPriority = priority;
      bestReading = *reading;
    }
  }
}

}  // namespace vantrel
