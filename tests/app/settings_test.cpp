// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "app/collector_set.h"
#include "support/harness.h"
#include "util/source_paths.h"

namespace vantrel {
namespace {

// Checks how the program turns environment variables into settings, how the collector set reacts
// to a snapshot word, and that a set-user-ID run does not take its proc path from the caller. The
// environment belongs to the whole process, so a test sets variables, reads them into a value,
// removes them and then compares the value. Variables a test leaves set would leak into later
// ones, and the expected defaults hold only if the surrounding shell has not set those variables
// either.
constexpr const char* kVariable = "ZORVIK_SYSTEM_STATS_TEST_SETTING";

// Removes the two variables that tests leave set, even when an assertion ends a test early. Other
// variables are removed by the tests that set them.
class Settings : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv(kVariable);
    ::unsetenv("ZORVIK_SYSTEM_STATS_PAGE_SIZE");
  }
};

TEST_F(Settings, EnvPathFallsBackWhenUnsetOrEmpty) {
  EXPECT_EQ(envPath(kVariable, "/proc"), "/proc");
  ::setenv(kVariable, "", 1);
  // An empty value counts as unset, while the spaces in the next value survive: paths are not
  // trimmed.
  EXPECT_EQ(envPath(kVariable, "/proc"), "/proc");
  ::setenv(kVariable, " rel/dir/ ", 1);
  EXPECT_EQ(envPath(kVariable, "/proc"), " rel/dir/ ");
}

// The fallback is 7, a value no accepted row expects, so a 7 shows that the text was rejected. The
// largest 64-bit value passes and the number one above it falls back instead of wrapping to 0.
TEST_F(Settings, EnvUnsignedTakesOnlyWholePositiveDecimals) {
  struct Case {
    const char* value;
    std::uint64_t expected;
  } cases[] = {
      {"250", 250},
      {"+250", 250},
      {" 250", 7},
      {"250 ", 7},
      {"-250", 7},
      {"2.5", 7},
      {"0x10", 7},
      {"0", 7},
      {"", 7},
      {"abc", 7},
      {"18446744073709551616", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"\xff\xfe", 7},
  };
  EXPECT_EQ(envUnsigned(kVariable, 7), 7u);
  for (const auto& c : cases) {
    ::setenv(kVariable, c.value, 1);
    EXPECT_EQ(envUnsigned(kVariable, 7), c.expected) << '"' << c.value << '"';
  }
}

TEST_F(Settings, SourcePathsComeFromTheEnvironmentInOrder) {
  ::setenv("ZORVIK_SYSTEM_STATS_PROC_PATH", "/tmp/p", 1);
  ::setenv("ZORVIK_SYSTEM_STATS_STATFS_FIXTURE_PATH", "fixture", 1);
  // The variables are gone before the comparisons below, so the paths must hold their own text and
  // not point into the environment.
  SourcePaths paths = SourcePaths::fromEnvironment();
  ::unsetenv("ZORVIK_SYSTEM_STATS_PROC_PATH");
  ::unsetenv("ZORVIK_SYSTEM_STATS_STATFS_FIXTURE_PATH");
  EXPECT_EQ(paths.procRoot, "/tmp/p");
  EXPECT_EQ(paths.statfsFixturePath, "fixture");
  EXPECT_EQ(paths.sysRoot, "/sys");
  EXPECT_EQ(paths.passwdPath, "/etc/passwd");
  EXPECT_EQ(paths.rootPath, "/");
  EXPECT_EQ(paths.udevDataPath, "/run/udev/data/+dmi:id");
  EXPECT_EQ(paths.nvidiaFixturePath, "");
  EXPECT_EQ(paths.drmDevicePath, "/dev/dri");
  EXPECT_EQ(paths.cgroupRoot, "");
  EXPECT_EQ(paths.nvidiaDevicePath, "/dev");
}

TEST_F(Settings, PageSizeIsKeptInKiBAndNeverZero) {
  ::setenv("ZORVIK_SYSTEM_STATS_PAGE_SIZE", "16384", 1);
  EXPECT_EQ(pageSizeKiBFromEnvironment(), 16u);
  ::setenv("ZORVIK_SYSTEM_STATS_PAGE_SIZE", "1000", 1);
  // 1000 / 1024 is 0 in whole numbers, and the result is raised to 1. A setting of 0 is different:
  // it is rejected, and the system's own page size is used.
  EXPECT_EQ(pageSizeKiBFromEnvironment(), 1u);
  ::setenv("ZORVIK_SYSTEM_STATS_PAGE_SIZE", "0", 1);
  EXPECT_EQ(pageSizeKiBFromEnvironment(),
            static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024);
}

TEST_F(Settings, PowerPathsAreTheDefaultsForRoot) {
  ::setenv("ZORVIK_SYSTEM_STATS_SYS_PATH", "/tmp/sys-copy", 1);
  SourcePaths paths = powerCollectorPaths();
  ::unsetenv("ZORVIK_SYSTEM_STATS_SYS_PATH");
  // With root's effective user ID the setting is ignored, so the expected path depends on who runs
  // the test.
  EXPECT_EQ(paths.sysRoot, ::geteuid() == 0 ? "/sys" : "/tmp/sys-copy");
}

// Every setting reaches the one settings type the collectors are built from.
TEST_F(Settings, OneTypeHoldsEverySetting) {
  ::setenv("ZORVIK_SYSTEM_STATS_PROC_PATH", "/tmp/p", 1);
  ::setenv("ZORVIK_SYSTEM_STATS_CLOCK_TICKS", "+250", 1);
  ::setenv("ZORVIK_SYSTEM_STATS_PAGE_SIZE", "16384", 1);
  ::setenv("ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS", "250", 1);
  ::setenv("ZORVIK_SYSTEM_STATS_DRM_DEVICE_PATH", "/tmp/dri", 1);
  ::setenv("ZORVIK_SYSTEM_STATS_CGROUP_PATH", "/tmp/cgroup", 1);
  ::setenv("ZORVIK_SYSTEM_STATS_NVIDIA_DEVICE_PATH", "/tmp/nvidia-dev", 1);
  // The qualified name is needed: inside this test a plain Settings means the fixture class above.
  const vantrel::Settings settings = vantrel::Settings::fromEnvironment();
  ::setenv("ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS", "0", 1);
  // An interval of 0 is rejected like any other non-positive number, which gives the default of
  // 10000 ms checked at the end.
  const vantrel::Settings fallback = vantrel::Settings::fromEnvironment();
  // The page size is missing from this list because TearDown removes it.
  for (const char* name : {"ZORVIK_SYSTEM_STATS_PROC_PATH", "ZORVIK_SYSTEM_STATS_CLOCK_TICKS",
                           "ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS",
                           "ZORVIK_SYSTEM_STATS_DRM_DEVICE_PATH", "ZORVIK_SYSTEM_STATS_CGROUP_PATH",
                           "ZORVIK_SYSTEM_STATS_NVIDIA_DEVICE_PATH"})
    ::unsetenv(name);
  EXPECT_EQ(settings.paths.procRoot, "/tmp/p");
  EXPECT_EQ(settings.paths.drmDevicePath, "/tmp/dri");
  EXPECT_EQ(settings.paths.cgroupRoot, "/tmp/cgroup");
  EXPECT_EQ(settings.paths.nvidiaDevicePath, "/tmp/nvidia-dev");
  EXPECT_EQ(settings.powerPaths.procRoot, ::geteuid() == 0 ? "/proc" : "/tmp/p");
  EXPECT_EQ(settings.clockTicks, 250u);
  EXPECT_EQ(settings.pageSizeKiB, 16u);
  EXPECT_EQ(settings.gpuDiscoveryIntervalMs, 250u);
  EXPECT_EQ(fallback.gpuDiscoveryIntervalMs, 10000u);
}

TEST(Dispatch, OnlyTheSixExactKindWordsWriteASnapshot) {
  CollectorSet collectors;
  for (const char* word : {"", "Power", "power ", " gpus", "gpu", "process-power", "resources\n"}) {
    std::ostringstream out;
    collectors.writeSnapshot(word, out);
    EXPECT_EQ(out.str(), "") << '"' << word << '"';
  }
  std::ostringstream out;
  collectors.writeSnapshot("power", out);
  // rfind with position 0 matches only at the start, so this is a prefix test; what follows
  // depends on the machine.
  EXPECT_EQ(out.str().rfind("schema\tactivity-process-power\t1\nsample\t", 0), 0u) << out.str();
}

// Installed set-user-ID to read root-only counters, the program must not let
// the caller's environment choose what it reads.
TEST(SecureExecution, IgnoresEverySetting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-ID binary";
  namespace fs = std::filesystem;
  test::FixtureTree tree;
  tree.write("proc/uptime", "4242.42 1.00\n");
  std::string binary = tree.path("bin/vantrel");
  fs::create_directories(tree.path("bin"));
  fs::copy_file(test::builtBinary(), binary);
  ::chmod(tree.path("bin").c_str(), 0755);
  ::chmod(binary.c_str(), 04755);
  test::RunOptions options{
      {"--activity-thermals"}, test::fixtureEnvironment(tree), "", "", true, ""};
  // The ordinary copy runs first as a control: it must print the fixture's 4242.42, or the
  // set-user-ID run's different value would prove nothing. Both runs share their options except
  // for the binary.
  test::RunResult plain = test::run(options);
  options.binary = binary;
  test::RunResult elevated = test::run(options);
  ASSERT_EQ(plain.out, "schema\tactivity-thermals\t1\nsample\t4242.42\n");
  if (elevated.status == 125 || elevated.status == 127) GTEST_SKIP() << "cannot run set-user-ID";
  auto output = test::lines(elevated.out);
  // At least two lines must exist before output[1], the sample line, is read.
  ASSERT_GE(output.size(), 2u);
  EXPECT_NE(output[1], "sample\t4242.42") << "a set-user-ID run took the proc path setting";
}

}  // namespace
}  // namespace vantrel
