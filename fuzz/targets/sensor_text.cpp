// SPDX-License-Identifier: MIT
// The hwmon file names, readings and device links of the sensors kind.
// Pieces of the input are cut at zero bytes: a file name, a reading, the
// class entry's link and the device link.

#include <cerrno>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "sensors/sensor_parsers.h"
#include "util/text.h"

namespace {

using namespace vantrel;

void checkValueFile(std::string_view name) {
  const std::optional<SensorValueFile> file = parseSensorValueFile(name);
  if (!file) return;
  const std::string_view type = sensorTypeName(file->type);
  FUZZ_CHECK(startsWith(name, type));
  const std::string_view rest = name.substr(type.size());
  const std::size_t digits = rest.find_first_not_of("0123456789");
  FUZZ_CHECK(digits != 0);
  const std::string_view suffix = digits == std::string_view::npos ? "" : rest.substr(digits);
  FUZZ_CHECK(suffix == (file->type == SensorType::Pwm ? "" : file->average ? "_average" : "_input"));
  FUZZ_CHECK(!file->average || file->type == SensorType::Power);
}

void checkReading(std::string_view content) {
  const std::optional<std::int64_t> value = parseSignedReading(content);
  const std::string line(trimView(content.substr(0, content.find('\n'))));
  // The reference: strtoll over the whole trimmed line, without a plus sign.
  char* end = nullptr;
  errno = 0;
  const long long expected = std::strtoll(line.c_str(), &end, 10);
  const bool whole = !line.empty() && end == line.c_str() + line.size() && errno == 0 &&
                     line.find_first_of("+ \t\n\r\v\f") == std::string::npos &&
                     line.find('\0') == std::string::npos;
  FUZZ_CHECK(value.has_value() == whole);
  if (value) FUZZ_CHECK(*value == expected);
}

void checkDevice(std::string_view classLink, std::string_view deviceLink) {
  const std::optional<std::string> device =
      deviceBelowDevices("/sys", "class/hwmon/hwmon0", classLink, deviceLink);
  if (!device) return;
  FUZZ_CHECK(!device->empty() && device->front() != '/' && device->back() != '/');
  std::string_view rest = *device;
  while (!rest.empty()) {
    const std::string_view part = fuzz::nextPiece(rest, '/');
    FUZZ_CHECK(!part.empty() && part != "." && part != "..");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::asText(data, size);
  const std::string_view name = fuzz::nextPiece(input);
  const std::string_view reading = fuzz::nextPiece(input);
  const std::string_view classLink = fuzz::nextPiece(input);
  const std::string_view deviceLink = fuzz::nextPiece(input);
  checkValueFile(name);
  checkReading(name);
  checkReading(reading);
  checkDevice(classLink, deviceLink);
  return 0;
}
