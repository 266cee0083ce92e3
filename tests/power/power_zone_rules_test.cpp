// SPDX-License-Identifier: MIT
// Which power-capping directories are CPU packages, and which of two
// directories for one package is kept.

#include <gtest/gtest.h>

#include "power/power_collector.h"

namespace vantrel {
namespace {

TEST(PowerZoneRules, PackageDirectoryNames) {
  // The index is hexadecimal as the kernel writes it: lower case only.
  for (const char* name :
       {"intel-rapl:0", "intel-rapl:12", "intel-rapl-mmio:0", ":0", "x:007", "intel-rapl:a",
        "intel-rapl:f", "intel-rapl:0a", "intel-rapl-mmio:b", "intel-rapl:1f"})
    EXPECT_TRUE(isPackageZoneDirName(name)) << name;
  for (const char* name :
       {"intel-rapl", "intel-rapl:", "intel-rapl:0:0", "intel-rapl:A", "intel-rapl:g",
        "intel-rapl:0x1", "intel-rapl:b:0", "intel-rapl: 0", "intel-rapl:-1", "a:b:1", ""})
    EXPECT_FALSE(isPackageZoneDirName(name)) << name;
}

TEST(PowerZoneRules, KeysOfPackageNames) {
  struct Case {
    const char* dirName;
    const char* lowerName;
    std::optional<std::string> key;
  } cases[] = {
      {"intel-rapl:0", "package-0", "package-0"}, {"intel-rapl-mmio:0", "package-0", "package-0"},
      {"intel-rapl:1", "package", "1"},           {"intel-rapl-mmio:1", "package", "1"},
      {"intel-rapl:0", "package-", "package-"},   {"intel-rapl:1", "psys", std::nullopt},
      {"intel-rapl:0", "core", std::nullopt},     {"intel-rapl:0", "packages", std::nullopt},
      {"intel-rapl:0", "package0", std::nullopt}, {"intel-rapl:0", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packageZoneKey(c.dirName, c.lowerName), c.key) << c.dirName << " " << c.lowerName;
  }
}

PowerZone zone(const char* dirName) {
  PowerZone z;
  z.dirName = dirName;
  z.mmio = std::string_view(dirName).find("-mmio:") != std::string_view::npos;
  return z;
}

TEST(PowerZoneRules, RegularInterfaceThenSmallerDirectoryNameWins) {
  EXPECT_TRUE(replacesStoredZone(zone("intel-rapl-mmio:0"), zone("intel-rapl:0")));
  EXPECT_FALSE(replacesStoredZone(zone("intel-rapl:0"), zone("intel-rapl-mmio:0")));
  EXPECT_TRUE(replacesStoredZone(zone("intel-rapl:3"), zone("intel-rapl:1")));
  EXPECT_FALSE(replacesStoredZone(zone("intel-rapl:1"), zone("intel-rapl:3")));
  EXPECT_TRUE(replacesStoredZone(zone("intel-rapl:10"), zone("intel-rapl:1")));
  // The same directory reached again keeps the path it was found under first.
  EXPECT_FALSE(replacesStoredZone(zone("intel-rapl:0"), zone("intel-rapl:0")));
}

}  // namespace
}  // namespace vantrel
