// SPDX-License-Identifier: MIT
#include "app/settings.h"

#include <unistd.h>

namespace vantrel {

// Gathers the run's settings from the environment, with system values or built-in constants as
// fallbacks. A sysconf result below 1, which includes its -1 for failure, is replaced before the
// cast to unsigned could turn it into a huge number.
std::uint64_t defaultClockTicks() {
  long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks < 1 ? 100 : static_cast<std::uint64_t>(ticks);
}

std::uint64_t defaultPageSizeBytes() {
  long bytes = ::sysconf(_SC_PAGESIZE);
  return bytes < 1 ? 4096 : static_cast<std::uint64_t>(bytes);
}

// The variable is in bytes: 16384 becomes 16 KiB, while anything under 1024 divides to 0 and is
// raised to 1.
std::uint64_t pageSizeKiBFromEnvironment() {
  std::uint64_t kib = envUnsigned("ZORVIK_SYSTEM_STATS_PAGE_SIZE", defaultPageSizeBytes()) / 1024;
  return kib == 0 ? 1 : kib;
}

SourcePaths powerCollectorPaths() {
  if (::geteuid() == 0) return SourcePaths{};
  return SourcePaths::fromEnvironment();
}

Settings Settings::fromEnvironment() {
  Settings settings;
  settings.paths = SourcePaths::fromEnvironment();
  settings.clockTicks = envUnsigned("ZORVIK_SYSTEM_STATS_CLOCK_TICKS", defaultClockTicks());
  settings.pageSizeKiB = pageSizeKiBFromEnvironment();
  // The member's own initializer, 10000, serves as the fallback here.
  settings.gpuDiscoveryIntervalMs =
      envUnsigned("ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS", settings.gpuDiscoveryIntervalMs);
  settings.powerPaths = powerCollectorPaths();
  return settings;
}

}  // namespace vantrel
