#pragma once

#include <cstdint>
#include <ostream>

#include "util/source_paths.h"

namespace vantrel {

class ProcessCollector {
 public:
  explicit ProcessCollector(SourcePaths paths, std::uint64_t clockTicks, std::uint64_t pageSizeKiB);
  void writeSnapshot(std::ostream& out);

 private:
  SourcePaths paths_;
  std::uint64_t clockTicks_;
  std::uint64_t pageSizeKiB_;
};

}  // namespace vantrel
