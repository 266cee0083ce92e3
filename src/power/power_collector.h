#pragma once

#include <ostream>

#include "util/source_paths.h"

namespace vantrel {

class PowerCollector {
 public:
  explicit PowerCollector(SourcePaths paths);
  void writeSnapshot(std::ostream& out);

 private:
  SourcePaths paths_;
};

}  // namespace vantrel
