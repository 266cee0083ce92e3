// SPDX-License-Identifier: MIT
#include "util/source_paths.h"

#include <cstdlib>

#include "util/text.h"

namespace vantrel {

namespace {
const char* readSetting(const char* name) {
  // In secure-execution mode secure_getenv gives null, the same as for an unset variable, so the
  // null tests of both callers cover that case too.
  return ::secure_getenv(name);
}
}  // namespace

std::string envPath(const char* name, const std::string& fallback) {
  const char* value = readSetting(name);
  // Set but empty counts as unset, so no variable can turn a path that has a default into an empty
  // one.
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

std::uint64_t envUnsigned(const char* name, std::uint64_t fallback) {
  const char* value = readSetting(name);
  if (value == nullptr) return fallback;
  // An empty value needs no test of its own, since parseUnsigned wants at least one digit. "+250"
  // gives 250; "12x", "-1" and "0" give the fallback.
  auto parsed = parseUnsigned(value, 10);
  if (!parsed || *parsed == 0) return fallback;
  return *parsed;
}

SourcePaths SourcePaths::fromEnvironment() {
  // An untouched instance supplies the fallbacks, so the default paths are written once, in the
  // struct's member initializers.
  const SourcePaths defaults;
  SourcePaths paths;
  paths.procRoot = envPath("ZORVIK_SYSTEM_STATS_PROC_PATH", defaults.procRoot);
  paths.sysRoot = envPath("ZORVIK_SYSTEM_STATS_SYS_PATH", defaults.sysRoot);
  paths.passwdPath = envPath("ZORVIK_SYSTEM_STATS_PASSWD_PATH", defaults.passwdPath);
  paths.rootPath = envPath("ZORVIK_SYSTEM_STATS_ROOT_PATH", defaults.rootPath);
  paths.udevDataPath = envPath("ZORVIK_SYSTEM_STATS_UDEV_DATA_PATH", defaults.udevDataPath);
  paths.nvidiaFixturePath =
      envPath("ZORVIK_SYSTEM_STATS_NVIDIA_FIXTURE_PATH", defaults.nvidiaFixturePath);
  paths.statfsFixturePath =
      envPath("ZORVIK_SYSTEM_STATS_STATFS_FIXTURE_PATH", defaults.statfsFixturePath);
  paths.drmDevicePath = envPath("ZORVIK_SYSTEM_STATS_DRM_DEVICE_PATH", defaults.drmDevicePath);
  paths.cgroupRoot = envPath("ZORVIK_SYSTEM_STATS_CGROUP_PATH", defaults.cgroupRoot);
  paths.nvidiaDevicePath =
      envPath("ZORVIK_SYSTEM_STATS_NVIDIA_DEVICE_PATH", defaults.nvidiaDevicePath);
  return paths;
}

}  // namespace vantrel
