#pragma once

#include <cstdint>
#include <ostream>

#include "util/source_paths.h"

namespace vantrel {

class GpuCollector {
 public:
  explicit GpuCollector(SourcePaths paths, std::uint64_t discoveryIntervalMs);
  void writeSnapshot(std::ostream& out);

 private:
  SourcePaths paths_;
  std::uint64_t discoveryIntervalMs_;
};

}  // namespace vantrel
