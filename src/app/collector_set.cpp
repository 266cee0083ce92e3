// SPDX-License-Identifier: MIT
#include "app/collector_set.h"

#include <unistd.h>

namespace vantrel {

namespace {

SourcePaths pathsOnce() {
  return SourcePaths::fromEnvironment();
}

}  // namespace

std::uint64_t defaultClockTicks() {
  long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks < 1 ? 100 : static_cast<std::uint64_t>(ticks);
}

std::uint64_t defaultPageSizeBytes() {
  long bytes = ::sysconf(_SC_PAGESIZE);
  return bytes < 1 ? 4096 : static_cast<std::uint64_t>(bytes);
}

std::uint64_t pageSizeKiBFromEnvironment() {
  std::uint64_t kib = envUnsigned("ZORVIK_SYSTEM_STATS_PAGE_SIZE", defaultPageSizeBytes()) / 1024;
  return kib == 0 ? 1 : kib;
}

SourcePaths powerCollectorPaths() {
  if (::geteuid() == 0) return SourcePaths{};
  return SourcePaths::fromEnvironment();
}

CollectorSet::CollectorSet()
    : resourcesPaths_(pathsOnce()),
      resources_(resourcesPaths_),
      processes_(resourcesPaths_,
                 envUnsigned("ZORVIK_SYSTEM_STATS_CLOCK_TICKS", defaultClockTicks()),
                 pageSizeKiBFromEnvironment()),
      thermals_(resourcesPaths_),
      storage_(resourcesPaths_),
      gpus_(resourcesPaths_, envUnsigned("ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS", 10000)),
      power_(powerCollectorPaths()) {}

void CollectorSet::writeSnapshot(std::string_view kind, std::ostream& out) {
  if (kind == "resources") {
    resources_.writeSnapshot(out);
  } else if (kind == "processes") {
    processes_.writeSnapshot(out);
  } else if (kind == "thermals") {
    thermals_.writeSnapshot(out);
  } else if (kind == "gpus") {
    gpus_.writeSnapshot(out);
  } else if (kind == "storage") {
    storage_.writeSnapshot(out);
  } else if (kind == "power") {
    power_.writeSnapshot(out);
  }
}

}  // namespace vantrel
