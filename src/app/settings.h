// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "util/source_paths.h"

namespace vantrel {

// Everything the run takes from the environment, read once at start-up.
struct Settings {
  SourcePaths paths;       // every collector's copy but the power collector's
  SourcePaths powerPaths;  // the power collector's (powerCollectorPaths)
  std::uint64_t clockTicks = 100;
  std::uint64_t pageSizeKiB = 4;
  std::uint64_t gpuDiscoveryIntervalMs = 10000;

  static Settings fromEnvironment();
};

// The power collector reads root-only counters; when the process runs as
// root it takes the built-in locations whatever the environment says.
SourcePaths powerCollectorPaths();

std::uint64_t defaultClockTicks();
std::uint64_t defaultPageSizeBytes();
std::uint64_t pageSizeKiBFromEnvironment();

}  // namespace vantrel
