#pragma once

#include <cstdint>
#include <ostream>

#include "hardware/hardware_inventory.h"
#include "util/source_paths.h"

namespace vantrel {

class ResourcesCollector {
 public:
  explicit ResourcesCollector(SourcePaths paths);
  void writeSnapshot(std::ostream& out);

 private:
  void discoverHardware();

  SourcePaths paths_;
  bool discovered_ = false;
  HardwareInventory hardware_;
};

}  // namespace vantrel
