#pragma once

#include <ostream>

#include "util/source_paths.h"

namespace vantrel {

class StorageCollector {
 public:
  explicit StorageCollector(SourcePaths paths);
  void writeSnapshot(std::ostream& out);

 private:
  SourcePaths paths_;
};

}  // namespace vantrel
