// SPDX-License-Identifier: MIT
#include "gpu/gpu_sysfs.h"

#include <gtest/gtest.h>

#include <string>

#include "gpu/gpu_amd.h"
#include "gpu/gpu_discovery.h"
#include "gpu/gpu_vendors.h"
#include "gpu_fixtures.h"
#include "support/harness.h"

namespace vantrel {
namespace {

using test::FixtureTree;

// Checks how GPU readings come out of sysfs. The first tests take the building blocks alone:
// picking the marked level from a clock table, escaping wildcards in a directory name, and taking
// the largest scaled value over several glob patterns. The fixture tests then run discovery and
// readSysfsMetrics on a temporary tree. A test changes files in that tree between readings, so its
// steps build on each other and their order matters. Throughout, -1 or "unknown" means no reading,
// while 0 is a real one.
TEST(CurrentSclk, TheMarkedLevelsClock) {
  struct Case {
    const char* table;
    // -1 means no clock. The first marked line that has a unit decides, so a malformed number
    // there ends the search even when a later marked line would parse. The case of the unit does
    // not matter.
    double expected;
  } cases[] = {
      {"0: 500Mhz\n1: 1800Mhz *\n2: 2400Mhz\n", 1800},
      {"0: 500MHz *\n1: 1800MHz\n", 500},
      {"0: 500Mhz\n1: 1800Mhz\n", -1},            // nothing marked
      {"0: deep sleep *\n1: 1800Mhz *\n", 1800},  // a marked line without a unit is passed over
      {"0: 500 Mhz *\n1: 1800Mhz *\n", -1},       // a blank before the unit: no number, stop
      {"S: 19.5Mhz *\n", 19.5},
      {"1: 1.2.3Mhz *\n", -1},
      {"1800mhz*", 1800},  // no newline, number at the line start
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCurrentSclkMhz(c.table), c.expected) << c.table;
}

TEST(EscapeGlob, EscapesEveryWildcardCharacter) {
  EXPECT_EQ(escapeGlob("/sys/class/drm/card0"), "/sys/class/drm/card0");
  // Backslash itself is escaped too, while a closing bracket needs nothing once its opening one is
  // literal.
  EXPECT_EQ(escapeGlob("/t/a[1]*?\\b"), "/t/a\\[1]\\*\\?\\\\b");
  // Only the directory is escaped; the wildcard in the second argument stays active. The
  // directory's trailing slash is not doubled.
  EXPECT_EQ(patternBelow("/t/x*/", "hwmon/hwmon*/freq1_input"), "/t/x\\*/hwmon/hwmon*/freq1_input");
}

TEST(ReadGlobMax, LargestScaledReadingOverAllSources) {
  FixtureTree tree;
  // Of the three hwmon entries only the first is usable: the second holds text and the third is a
  // directory. Neither may spoil the reading of the first.
  tree.apply(
      "a/hwmon0/freq1_input: 1850999999\\n\n"
      "a/hwmon1/freq1_input: not a number\\n\n"
      "a/hwmon2/freq1_input/\n"
      "b/gt0/act: 300\\n\n"
      "b/gt1/act: 1200\\n\n"
      "c/zero: 0\\n\n");
  const std::string root = tree.root();
  auto source = [&](const std::string& pattern, std::uint64_t divisor) {
    return GlobSource{patternBelow(root, pattern), divisor};
  };
  // The division drops the remainder: 1850999999 / 1000000 gives 1850, not 1851.
  EXPECT_EQ(readGlobMax({source("a/hwmon*/freq1_input", 1000000)}), 1850u);
  // Values are compared after scaling, and the order of the sources does not matter: 1850 from the
  // second beats 1200 from the first.
  EXPECT_EQ(readGlobMax({source("b/gt*/act", 1), source("a/hwmon*/freq1_input", 1000000)}), 1850u);
  EXPECT_EQ(readGlobMax({source("missing/*", 1), source("b/gt*/act", 1)}), 1200u);
  EXPECT_EQ(readGlobMax({source("c/zero", 1)}), 0u);  // zero is a reading
  // A divisor of zero yields no reading instead of a division by zero.
  EXPECT_EQ(readGlobMax({source("a/hwmon*/freq1_input", 0)}), std::nullopt);
  EXPECT_EQ(readGlobMax({source("a/hwmon1/freq1_input", 1), source("missing", 1)}), std::nullopt);
  EXPECT_EQ(readGlobMax({}), std::nullopt);
}

// The directory part of a pattern comes from the settings; wildcard
// characters in it are matched literally, never expanded.
TEST(ReadGlobMax, DirectoryWithWildcardCharactersIsMatchedLiterally) {
  FixtureTree tree;
  const std::string odd = "dev[1]*?\\x";
  tree.write(odd + "/hwmon/hwmon0/freq1_input", "700000000\n");
  tree.write("dev1ab\\x/hwmon/hwmon0/freq1_input", "2000000000\n");  // what dev[1]*?\x matches
  // Both decoys hold higher clocks than the real file, so if either were matched the maximum would
  // be 2000 or 2100 instead of 700.
  tree.write("dev1abx/hwmon/hwmon0/freq1_input", "2100000000\n");
  const std::string pattern = patternBelow(tree.path(odd), "hwmon/hwmon*/freq1_input");
  EXPECT_EQ(readGlobMax({{pattern, 1000000}}), 700u);
  EXPECT_EQ(readGlobMax({{patternBelow(tree.path(odd), "hwmon/hwmon0/freq1_input"), 1000000}}),
            700u);
}

class SysfsMetrics : public ::testing::Test {
 protected:
  // Applies the description, discovers the tree's single GPU afresh and reads its metrics. An
  // empty description adds nothing, so only("") reads the tree as the test has left it.
  GpuRecord only(const std::string& description) {
    tree.apply(description);
    GpuDiscovery found = discoverDrmGpus(tree.path("sys"), tree.path("proc"), "");
    EXPECT_EQ(found.gpus.size(), 1u);
    // EXPECT_EQ does not stop the test, so an empty list needs a blank record here; front() on it
    // would be undefined.
    GpuRecord gpu = found.gpus.empty() ? GpuRecord{} : found.gpus.front();
    gpu.busyPercent = gpu.frequencyMhz = 99;  // stale values from an earlier snapshot
    gpu.memoryUsedBytes = gpu.memoryTotalBytes = 99;
    gpu.memoryKind = "vram";
    readSysfsMetrics(gpu);
    return gpu;
  }
  void expectReadings(const GpuRecord& gpu, double busy, std::int64_t used, std::int64_t total,
                      const char* kind, double mhz) {
    EXPECT_EQ(gpu.busyPercent, busy);
    EXPECT_EQ(gpu.memoryUsedBytes, used);
    EXPECT_EQ(gpu.memoryTotalBytes, total);
    EXPECT_EQ(gpu.memoryKind, kind);
    EXPECT_EQ(gpu.frequencyMhz, mhz);
  }
  // The path is relative to the tree's root, as tree.write and tree.remove take it.
  std::string device(const std::string& pci, const std::string& file) {
    return test::gpuDevicePath(pci) + "/" + file;
  }

  FixtureTree tree;
};

TEST_F(SysfsMetrics, AmdDiscreteCard) {
  expectReadings(only(test::amdDiscrete()), 37, 1073741824, 8589934592, "vram", 1850);
}

TEST_F(SysfsMetrics, AmdFallsBackToTheMarkedShaderClockLevel) {
  tree.apply(test::amdDiscrete());
  // Below 1 MHz the hwmon clock reads 0, still a reading: the table is not asked.
  tree.write(device("0000:03:00.0", "hwmon/hwmon4/freq1_input"), "999999\n");
  EXPECT_EQ(only("").frequencyMhz, 0);
  tree.remove(device("0000:03:00.0", "hwmon"));
  // Planted with a different clock to show the order of the sources: the table's 2400 must win
  // over 1100 while the table exists.
  tree.write(device("0000:03:00.0", "devfreq/x/cur_freq"), "1100000000\n");
  expectReadings(only(""), 37, 1073741824, 8589934592, "vram", 2400);
  // Neither AMD source: the generic devfreq clock.
  tree.remove(device("0000:03:00.0", "pp_dpm_sclk"));
  EXPECT_EQ(only("").frequencyMhz, 1100);
  tree.remove(device("0000:03:00.0", "devfreq"));
  EXPECT_EQ(only("").frequencyMhz, -1);
}

TEST_F(SysfsMetrics, AmdApuReportsSharedMemoryWithoutATotal) {
  expectReadings(only(test::amdApu()), 3, 2147483648, -1, "shared", 1800);
}

TEST_F(SysfsMetrics, AmdOddValues) {
  tree.apply(test::amdDiscrete());
  tree.write(device("0000:03:00.0", "gpu_busy_percent"), "busy\n");
  tree.write(device("0000:03:00.0", "mem_info_vram_used"), "9000000000\n");  // above the total
  // The used amount is cut to the total, 9000000000 to 8589934592, and the unparsable load becomes
  // -1 without affecting the other fields.
  expectReadings(only(""), -1, 8589934592, 8589934592, "vram", 1850);
  tree.remove(device("0000:03:00.0", "gpu_busy_percent"));
  tree.write(device("0000:03:00.0", "mem_info_vram_total"), "x\n");
  // With the VRAM total unreadable and a shared total of zero, neither kind of memory applies, so
  // the kind is "unknown".
  tree.write(device("0000:03:00.0", "mem_info_gtt_total"), "0\n");
  expectReadings(only(""), -1, -1, -1, "unknown", 1850);
  // This is 2^64 - 1; converted directly to a signed 64-bit value it would become -1 and pass for
  // "unknown".
  tree.write(device("0000:03:00.0", "mem_info_vram_total"), "18446744073709551615\n");
  tree.write(device("0000:03:00.0", "mem_info_vram_used"), "18446744073709551615\n");
  EXPECT_EQ(only("").memoryTotalBytes, INT64_MAX);  // never a negative size
}

TEST_F(SysfsMetrics, IntelTakesTheFastestActualClockOfAllGts) {
  expectReadings(only(test::intelTwoGts()), -1, -1, -1, "unknown", 1200);
}

TEST_F(SysfsMetrics, IntelIdleAndRequestedClocks) {
  const std::string card = test::gpuDevicePath("0000:00:02.0") + "/drm/card0/";
  tree.apply(test::pciGpu("card0", "0000:00:02.0", "0x8086", "0x46a6", "i915"));
  tree.write(card + "gt_cur_freq_mhz", "700\n");
  EXPECT_EQ(only("").frequencyMhz, 700);  // no actual clock: the requested one
  tree.write(card + "gt_act_freq_mhz", "0\n");
  EXPECT_EQ(only("").frequencyMhz, 0);  // idle: 0, the requested clock is not asked
  // The xe driver's tiles, below the device directory.
  tree.write(device("0000:00:02.0", "tile0/gt0/freq0/act_freq"), "1550\n");
  tree.write(device("0000:00:02.0", "tile0/gt1/freq0/act_freq"), "450\n");
  // The idle card's 0 is still in the tree; the largest of 0, 1550 and 450 is reported.
  EXPECT_EQ(only("").frequencyMhz, 1550);
}

TEST_F(SysfsMetrics, OtherVendorsUseDevfreqOrHwmon) {
  expectReadings(only(test::armPlatformGpu()), -1, -1, -1, "unknown", 600);
  tree.remove("sys/devices/platform/soc/fb000000.gpu/devfreq");
  tree.write("sys/devices/platform/soc/fb000000.gpu/hwmon/hwmon1/freq1_input", "350000000\n");
  EXPECT_EQ(only("").frequencyMhz, 350);
  // The generic fallback also serves an Intel GPU without its own clock files.
  FixtureTree intel;
  // A second tree is needed because the first still holds the ARM GPU, and only() expects exactly
  // one.
  intel.apply(test::pciGpu("card0", "0000:00:02.0", "0x8086", "0x46a6", "i915"));
  intel.write(test::gpuDevicePath("0000:00:02.0") + "/devfreq/x/cur_freq", "900000000\n");
  GpuRecord gpu = discoverDrmGpus(intel.path("sys"), intel.path("proc"), "").gpus.at(0);
  readSysfsMetrics(gpu);
  EXPECT_EQ(gpu.frequencyMhz, 900);
}

// The vendor ID selects AMD, yet with no device path set there is nothing to read, so every old
// value must still be cleared.
TEST(SysfsMetricsReset, RecordWithoutDeviceIsOnlyReset) {
  GpuRecord gpu;
  gpu.vendorId = "1002";
  gpu.busyPercent = gpu.frequencyMhz = 5;
  gpu.memoryUsedBytes = gpu.memoryTotalBytes = 5;
  gpu.memoryKind = "vram";
  readSysfsMetrics(gpu);
  EXPECT_EQ(gpu.busyPercent, -1);
  EXPECT_EQ(gpu.memoryUsedBytes, -1);
  EXPECT_EQ(gpu.memoryTotalBytes, -1);
  EXPECT_EQ(gpu.memoryKind, "unknown");
  EXPECT_EQ(gpu.frequencyMhz, -1);
}

}  // namespace
}  // namespace vantrel
