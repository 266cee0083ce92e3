#include "power/power_collector.h"

#include <utility>

#include "util/files.h"
#include "util/record_writer.h"

namespace vantrel {

PowerCollector::PowerCollector(SourcePaths paths) : paths_(std::move(paths)) {}

void PowerCollector::writeSnapshot(std::ostream& out) {
  RecordWriter writer(out);
  writer.schema("activity-process-power");
  writer.sample(readUptime(paths_.procRoot));
  // Records follow here.
}

}  // namespace vantrel
