#include "gpu/gpu_collector.h"

#include <utility>

#include "util/files.h"
#include "util/record_writer.h"

namespace vantrel {

GpuCollector::GpuCollector(SourcePaths paths, std::uint64_t discoveryIntervalMs)
    : paths_(std::move(paths)), discoveryIntervalMs_(discoveryIntervalMs) {}

void GpuCollector::writeSnapshot(std::ostream& out) {
  RecordWriter writer(out);
  writer.schema("activity-gpus");
  writer.sample(readUptime(paths_.procRoot));
  // Records follow here.
}

}  // namespace vantrel
