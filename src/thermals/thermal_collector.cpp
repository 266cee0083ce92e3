#include "thermals/thermal_collector.h"

#include <utility>

#include "util/files.h"
#include "util/record_writer.h"

namespace vantrel {

ThermalCollector::ThermalCollector(SourcePaths paths) : paths_(std::move(paths)) {}

void ThermalCollector::writeSnapshot(std::ostream& out) {
  RecordWriter writer(out);
  writer.schema("activity-thermals");
  writer.sample(readUptime(paths_.procRoot));
  // Records follow here.
}

}  // namespace vantrel
