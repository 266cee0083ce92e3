// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// The kinds of hwmon reading, in the order a chip's records are written.
enum class SensorType { Temp, Fan, In, Curr, Power, Energy, Humidity, Pwm };

// The kernel's prefix of the type's files ("temp", "in", "pwm").
std::string_view sensorTypeName(SensorType type);

// One file of an hwmon directory that holds a reading: "<type><index>_input",
// "power<index>_average" (older amdgpu writes its power there) or
// "pwm<index>", which has no suffix.
struct SensorValueFile {
  SensorType type = SensorType::Temp;
  std::uint64_t index = 0;
  bool average = false;  // a power reading's "_average" file
};
std::optional<SensorValueFile> parseSensorValueFile(std::string_view name);

// A reading as the kernel writes it: one signed decimal number on the first
// line, blanks around it ignored. Anything else is no reading.
std::optional<std::int64_t> parseSignedReading(std::string_view content);

// The path below the sys root's "devices" of the device an hwmon directory
// (or power supply) belongs to, or nothing. classEntry is the entry's path
// below the sys root ("class/hwmon/hwmon3"), classLink the target of that
// entry's link (empty when it is a directory of its own) and deviceLink the
// target of the "device" link inside it. Relative targets are resolved as
// the kernel writes them; an absolute one is taken below sysRoot when it
// starts with it.
std::optional<std::string> deviceBelowDevices(std::string_view sysRoot, std::string_view classEntry,
                                              std::string_view classLink,
                                              std::string_view deviceLink);

}  // namespace vantrel
