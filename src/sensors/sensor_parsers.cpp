// SPDX-License-Identifier: MIT
#include "sensors/sensor_parsers.h"

#include <array>
#include <charconv>
#include <vector>

#include "util/text.h"

namespace vantrel {

namespace {

// Turns text taken from hwmon directories into typed values: a file name into a reading's type and
// index, a line into a signed number, and link targets into a device path below "devices". The
// functions work on the text they are given and open no files; input that does not fit gives
// nothing rather than a partial result. Links are resolved as text: paths are split into parts,
// dots are worked off, and the parts are joined without a leading slash. SensorType values index
// this table and a match's position is cast back, so its order must be the enum's.
constexpr std::array<std::string_view, 8> kTypeNames = {"temp",   "fan",      "in",  "curr",
                                                        "power",  "energy",   "humidity", "pwm"};

// Appends the parts of path to parts, "." skipped and ".." taking one back;
// false when ".." would climb above the start.
bool appendParts(std::vector<std::string_view>& parts, std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    // An empty part comes from a leading, doubled or trailing slash: "/a//b/" gives just a and b.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  return true;
}

std::string joinParts(const std::vector<std::string_view>& parts) {
  std::string path;
  for (std::string_view part : parts) {
    if (!path.empty()) path += '/';
    path.append(part);
  }
  return path;
}

// Where a link below the sys root points, as a path below the sys root:
// relative targets from the link's own directory (linkDirectory, below the
// sys root), absolute ones only when they lie below sysRoot.
std::optional<std::string> resolveLink(std::string_view sysRoot, std::string_view linkDirectory,
                                       std::string_view target) {
  std::vector<std::string_view> parts;
  if (startsWith(target, "/")) {
    while (sysRoot.size() > 1 && endsWith(sysRoot, "/")) sysRoot.remove_suffix(1);
    if (!startsWith(sysRoot, "/")) return std::nullopt;
    if (sysRoot != "/") {
      // The character after the root must be a slash, or the root "/tmp/sys" would also accept
      // "/tmp/system/x".
      if (!startsWith(target, sysRoot) ||
          (target.size() > sysRoot.size() && target[sysRoot.size()] != '/')) {
        return std::nullopt;
      }
      target.remove_prefix(sysRoot.size());
    }
  } else if (!appendParts(parts, linkDirectory)) {
    return std::nullopt;
  }
  if (!appendParts(parts, target)) return std::nullopt;
  return joinParts(parts);
}

// A path without a slash gives an empty directory, which resolveLink takes as the sys root itself.
std::string_view directoryOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

}  // namespace

std::string_view sensorTypeName(SensorType type) {
  return kTypeNames[static_cast<std::size_t>(type)];
}

std::optional<SensorValueFile> parseSensorValueFile(std::string_view name) {
  // The first digit ends the prefix, which must equal a table entry in full: "temp1_input" splits
  // into "temp", 1 and "_input".
  const std::size_t digits = name.find_first_of("0123456789");
  if (digits == std::string_view::npos || digits == 0) return std::nullopt;
  const std::string_view prefix = name.substr(0, digits);
  std::size_t type = 0;
  while (type < kTypeNames.size() && kTypeNames[type] != prefix) ++type;
  if (type == kTypeNames.size()) return std::nullopt;
  std::size_t end = digits;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  SensorValueFile file;
  file.type = static_cast<SensorType>(type);
  const std::string_view number = name.substr(digits, end - digits);
  auto [stop, error] = std::from_chars(number.data(), number.data() + number.size(), file.index);
  // The number holds digits only and at least one, so this fails when the index does not fit in 64
  // bits.
  if (error != std::errc{} || stop != number.data() + number.size()) return std::nullopt;
  const std::string_view suffix = name.substr(end);
  // For pwm the bare name is the reading, so "pwm1_enable" is turned away here.
  if (file.type == SensorType::Pwm) {
    if (!suffix.empty()) return std::nullopt;
  } else if (file.type == SensorType::Power && suffix == "_average") {
    file.average = true;
  } else if (suffix != "_input") {
    return std::nullopt;
  }
  return file;
}

std::optional<std::int64_t> parseSignedReading(std::string_view content) {
  const std::string_view text = trimView(content.substr(0, content.find('\n')));
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed line must be consumed: "-5000" is a reading, while "12 mV", "+5" and a
  // number beyond 64 bits are not.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> deviceBelowDevices(std::string_view sysRoot, std::string_view classEntry,
                                              std::string_view classLink,
                                              std::string_view deviceLink) {
  if (deviceLink.empty()) return std::nullopt;
  std::string directory(classEntry);
  if (!classLink.empty()) {
    // The entry's own link comes first, because a relative device link starts from the real
    // directory. From "devices/a/b/hwmon/hwmon3" the target "../../../b" leads to "devices/a/b",
    // so the result is "a/b".
    auto resolved = resolveLink(sysRoot, directoryOf(classEntry), classLink);
    if (!resolved) return std::nullopt;
    directory = std::move(*resolved);
  }
  auto device = resolveLink(sysRoot, directory, deviceLink);
  constexpr std::string_view kDevices = "devices/";
  if (!device || device->size() <= kDevices.size() || !startsWith(*device, kDevices)) {
    return std::nullopt;
  }
  return device->substr(kDevices.size());
}

}  // namespace vantrel
