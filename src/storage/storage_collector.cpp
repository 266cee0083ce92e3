#include "storage/storage_collector.h"

#include <utility>

#include "util/files.h"
#include "util/record_writer.h"

namespace vantrel {

StorageCollector::StorageCollector(SourcePaths paths) : paths_(std::move(paths)) {}

void StorageCollector::writeSnapshot(std::ostream& out) {
  RecordWriter writer(out);
  writer.schema("activity-storage");
  writer.sample(readUptime(paths_.procRoot));
  // Records follow here.
}

}  // namespace vantrel
