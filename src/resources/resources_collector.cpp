#include "resources/resources_collector.h"

#include <utility>

#include "util/files.h"
#include "util/record_writer.h"

namespace vantrel {

ResourcesCollector::ResourcesCollector(SourcePaths paths) : paths_(std::move(paths)) {}

void ResourcesCollector::discoverHardware() {
  if (discovered_) return;
  discovered_ = true;
  hardware_ = discoverHardwareInventory(paths_);
}

void ResourcesCollector::writeSnapshot(std::ostream& out) {
  discoverHardware();
  RecordWriter writer(out);
  writer.schema("activity-resources");
  writer.sample(readUptime(paths_.procRoot));
  writeCpuTopology(writer, hardware_);
  writeDisks(writer, paths_, hardware_);
  writeCpuFrequency(writer, paths_, hardware_);
}

}  // namespace vantrel
