// SPDX-License-Identifier: MIT
// The settings read from the environment: the source paths (a variable
// that is set and not empty, else the default) and the three numbers (a whole
// base-10 number that is not 0, else the default), with the values taken from
// the input (pieces cut at zero bytes; missing pieces leave a variable unset).

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "app/collector_set.h"
#include "fuzz_check.h"
#include "reference.h"
#include "util/source_paths.h"

namespace {

namespace ref = vantrel::reference;

struct PathSetting {
  const char* variable;
  std::string vantrel::SourcePaths::*field;
  const char* fallback;
};

const PathSetting kPaths[] = {
    {"ZORVIK_SYSTEM_STATS_PROC_PATH", &vantrel::SourcePaths::procRoot, "/proc"},
    {"ZORVIK_SYSTEM_STATS_SYS_PATH", &vantrel::SourcePaths::sysRoot, "/sys"},
    {"ZORVIK_SYSTEM_STATS_PASSWD_PATH", &vantrel::SourcePaths::passwdPath, "/etc/passwd"},
    {"ZORVIK_SYSTEM_STATS_ROOT_PATH", &vantrel::SourcePaths::rootPath, "/"},
    {"ZORVIK_SYSTEM_STATS_UDEV_DATA_PATH", &vantrel::SourcePaths::udevDataPath,
     "/run/udev/data/+dmi:id"},
    {"ZORVIK_SYSTEM_STATS_NVIDIA_FIXTURE_PATH", &vantrel::SourcePaths::nvidiaFixturePath, ""},
    {"ZORVIK_SYSTEM_STATS_STATFS_FIXTURE_PATH", &vantrel::SourcePaths::statfsFixturePath, ""},
    {"ZORVIK_SYSTEM_STATS_DRM_DEVICE_PATH", &vantrel::SourcePaths::drmDevicePath, "/dev/dri"},
    {"ZORVIK_SYSTEM_STATS_CGROUP_PATH", &vantrel::SourcePaths::cgroupRoot, ""},
    {"ZORVIK_SYSTEM_STATS_NVIDIA_DEVICE_PATH", &vantrel::SourcePaths::nvidiaDevicePath, "/dev"},
};

const char* const kNumbers[] = {"ZORVIK_SYSTEM_STATS_CLOCK_TICKS", "ZORVIK_SYSTEM_STATS_PAGE_SIZE",
                                "ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS"};

std::uint64_t expectedNumber(const std::optional<std::string>& value, std::uint64_t fallback) {
  if (!value) return fallback;
  const std::optional<std::uint64_t> parsed = ref::unsignedOf(*value);
  return parsed && *parsed != 0 ? *parsed : fallback;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  std::vector<std::string> pieces = ref::cut(fuzz::asText(data, size), '\0');
  constexpr std::size_t kPathCount = std::size(kPaths);
  constexpr std::size_t kSettingCount = kPathCount + std::size(kNumbers);
  std::vector<std::optional<std::string>> value(kSettingCount);
  for (std::size_t i = 0; i < value.size() && i < pieces.size(); ++i) value[i] = pieces[i];

  for (std::size_t i = 0; i < kSettingCount; ++i) {
    const char* name = i < kPathCount ? kPaths[i].variable : kNumbers[i - kPathCount];
    if (value[i]) {
      ::setenv(name, value[i]->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  const SourcePaths paths = SourcePaths::fromEnvironment();
  for (std::size_t i = 0; i < kPathCount; ++i) {
    const std::string expected = value[i] && !value[i]->empty() ? *value[i] : kPaths[i].fallback;
    FUZZ_CHECK(paths.*kPaths[i].field == expected);
    FUZZ_CHECK(envPath(kPaths[i].variable, "fallback") ==
               (value[i] && !value[i]->empty() ? *value[i] : "fallback"));
  }
  for (std::size_t i = kPathCount; i < kSettingCount; ++i) {
    FUZZ_CHECK(envUnsigned(kNumbers[i - kPathCount], 12345) == expectedNumber(value[i], 12345));
  }
  // The page size in KiB: bytes over 1024, at least 1.
  const std::uint64_t pageBytes = expectedNumber(value[kPathCount + 1], defaultPageSizeBytes());
  FUZZ_CHECK(pageSizeKiBFromEnvironment() == std::max<std::uint64_t>(pageBytes / 1024, 1));
  return 0;
}
