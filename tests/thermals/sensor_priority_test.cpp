// SPDX-License-Identifier: MIT
// How hwmon temperature inputs are ranked and which readings count.

#include <gtest/gtest.h>

#include "thermals/thermal_collector.h"

namespace vantrel {
namespace {

TEST(SensorPriority, RanksPackageSensorsFirst) {
  struct Case {
    const char* chip;
    const char* label;
    int priority;
  } cases[] = {
      {"coretemp", "Package id 0", 0},
      {"CoreTemp", "PACKAGE ID 1", 0},
      {"coretemp", "Core 0", 3},
      {"k10temp", "Tctl", 1},
      {"k10temp", "Tccd1", 3},
      {"k10temp", "k10temp", 3},  // an input without a label takes the chip name
      {"nct6798", "CPUTIN", 2},
      {"it8686", "Tctl", 2},
      {"zenpower", "Package", 2},
      {"cpu_thermal", "cpu_thermal", 2},
      {"coretemp", "Packageid 0", 2},  // "package" without " id" is only a hint
      {"acpitz", "acpitz", 100},
      {"nvme", "Composite", 100},
      {"amdgpu", "edge", 100},
      {"", "", 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sensorPriority(c.chip, c.label), c.priority) << c.chip << " / " << c.label;
  }
}

TEST(SensorPriority, PlausibleReadingsLieStrictlyBetweenZeroAndOneHundredFiftyDegrees) {
  EXPECT_FALSE(isPlausibleReading(0));
  EXPECT_TRUE(isPlausibleReading(1));
  EXPECT_TRUE(isPlausibleReading(149999));
  EXPECT_FALSE(isPlausibleReading(150000));
  EXPECT_FALSE(isPlausibleReading(UINT64_MAX));
}

TEST(SensorPriority, ReadingIsTheWholeFirstLine) {
  EXPECT_EQ(parseReading("45000\n"), 45000u);
  EXPECT_EQ(parseReading(" 45000 \njunk"), 45000u);
  for (const char* bad :
       {"", "\n", "-5000\n", "45.5\n", "abc\n", "45000 1\n", "0x10\n", "18446744073709551616\n"}) {
    EXPECT_FALSE(parseReading(bad)) << bad;
  }
}

}  // namespace
}  // namespace vantrel
