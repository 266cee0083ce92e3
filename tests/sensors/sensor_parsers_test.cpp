// SPDX-License-Identifier: MIT
// The hwmon file names, readings and device paths the sensors kind is built from.

#include "sensors/sensor_parsers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantrel {
namespace {

// Each row pairs a file name with the expected type, index and average flag; nullopt means the
// name must be refused. The number is read in full, so fan12_input gives index 12, and pwm2 needs
// no suffix while pwm1_input is refused. Of the types tried with _average, power takes it and temp
// does not.
TEST(SensorValueFile, NamesOfReadingsAndOfEverythingElse) {
  struct Case {
    const char* name;
    std::optional<SensorType> type;
    // Rows that expect nullopt leave this and the flag at their defaults, since neither is
    // compared for them.
    std::uint64_t index = 0;
    bool average = false;
  };
  const Case cases[] = {
      {"temp1_input", SensorType::Temp, 1},
      {"in0_input", SensorType::In, 0},
      {"fan12_input", SensorType::Fan, 12},
      {"curr1_input", SensorType::Curr, 1},
      {"power1_input", SensorType::Power, 1},
      {"power1_average", SensorType::Power, 1, true},
      {"energy1_input", SensorType::Energy, 1},
      {"humidity1_input", SensorType::Humidity, 1},
      {"pwm2", SensorType::Pwm, 2},
      // Beside the readings: limits, labels, settings, other kinds of file.
      {"temp1_max", std::nullopt},
      {"temp1_label", std::nullopt},
      {"temp_input", std::nullopt},
      {"temp1_average", std::nullopt},
      {"power1_average_interval", std::nullopt},
      {"pwm1_enable", std::nullopt},
      {"pwm1_input", std::nullopt},
      {"intrusion0_alarm", std::nullopt},
      {"update_interval", std::nullopt},
      {"name", std::nullopt},
      {"1_input", std::nullopt},
      {"temp99999999999999999999_input", std::nullopt},
      {"Temp1_input", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto file = parseSensorValueFile(c.name);
    // Stops the test on a mismatch, so that both optionals are known to agree before they are
    // dereferenced below.
    ASSERT_EQ(file.has_value(), c.type.has_value()) << c.name;
    if (!file) continue;
    EXPECT_EQ(file->type, *c.type) << c.name;
    EXPECT_EQ(file->index, c.index) << c.name;
    EXPECT_EQ(file->average, c.average) << c.name;
  }
}

// Blanks and a newline around the number are accepted, but a unit, a plus sign or a fraction makes
// the whole reading fail instead of yielding its leading digits.
TEST(SensorReading, SignedWholeNumbersOnly) {
  EXPECT_EQ(parseSignedReading("45000\n"), 45000);
  EXPECT_EQ(parseSignedReading("-12500\n"), -12500);
  EXPECT_EQ(parseSignedReading(" 0 \n"), 0);
  // The lowest 64-bit value must still parse; 9223372036854775808 in the list below is one above
  // the highest and must not wrap.
  EXPECT_EQ(parseSignedReading("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "\n", "n/a\n", "45000 mC\n", "+5\n", "4.5\n", "9223372036854775808\n",
                          "--1\n"}) {
    EXPECT_EQ(parseSignedReading(bad), std::nullopt) << bad;
  }
}

// The class link is resolved from class/hwmon, the device link from the chip directory reached
// that way. In the first row that directory is devices/platform/coretemp.0/hwmon/hwmon3; three
// steps up give devices/platform, and coretemp.0 is then appended. A link ending at devices itself
// names no device.
TEST(SensorDevice, TheDeviceBelowDevicesFromTheKernelsLinks) {
  struct Case {
    const char* classLink;
    const char* deviceLink;
    std::optional<std::string> device;
  };
  const Case cases[] = {
      {"../../devices/platform/coretemp.0/hwmon/hwmon3", "../../../coretemp.0",
       "platform/coretemp.0"},
      {"../../devices/pci0000:00/0000:00:01.0/0000:03:00.0/hwmon/hwmon5", "../../../0000:03:00.0",
       "pci0000:00/0000:00:01.0/0000:03:00.0"},
      // A thermal zone's chip sits right in the zone's directory.
      {"../../devices/virtual/thermal/thermal_zone0/hwmon0", "../../thermal_zone0",
       "virtual/thermal/thermal_zone0"},
      // No device link, or one that leaves the device tree.
      {"../../devices/virtual/hwmon/hwmon1", "", std::nullopt},
      {"../../devices/platform/x/hwmon/hwmon2", "../../../../../../..", std::nullopt},
      {"../../devices/platform/x/hwmon/hwmon2", "../../../..", std::nullopt},
      {"../../../../../..", "x", std::nullopt},
      // Absolute targets count below the sys root only.
      {"/sysroot/devices/platform/it87.656/hwmon/hwmon4", "../../../it87.656", "platform/it87.656"},
      {"/elsewhere/devices/platform/it87.656/hwmon/hwmon4", "../../../it87.656", std::nullopt},
      {"../../devices/platform/it87.656/hwmon/hwmon4", "/sysroot/devices/platform/it87.656",
       "platform/it87.656"},
  };
  for (const Case& c : cases) {
    // The entry name stays hwmon3 for every row, although the links lead to other numbers.
    EXPECT_EQ(deviceBelowDevices("/sysroot/", "class/hwmon/hwmon3", c.classLink, c.deviceLink),
              c.device)
        << c.classLink << " " << c.deviceLink;
  }
  // A class entry that is a directory of its own.
  EXPECT_EQ(deviceBelowDevices("sys", "class/hwmon/hwmon0", "", "../../../devices/platform/nct6775.656"),
            "platform/nct6775.656");
}

}  // namespace
}  // namespace vantrel
