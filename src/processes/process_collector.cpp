#include "processes/process_collector.h"

#include <utility>

#include "util/files.h"
#include "util/record_writer.h"
#include "util/text.h"

namespace vantrel {

namespace {

// user + nice + system + irq + softirq + steal of the machine-wide cpu line.
std::uint64_t busyTicks(const std::string& procRoot) {
  auto line = readFirstLine(joinPath(procRoot, "stat"));
  if (!line) return 0;
  auto words = splitWhitespaceViews(*line);
  if (words.size() < 9 || words[0] != "cpu") return 0;
  std::uint64_t sum = 0;
  for (std::size_t i : {1, 2, 3, 6, 7, 8}) sum += parseUnsigned(words[i]).value_or(0);
  return sum;
}

}  // namespace

ProcessCollector::ProcessCollector(SourcePaths paths, std::uint64_t clockTicks,
                                   std::uint64_t pageSizeKiB)
    : paths_(std::move(paths)), clockTicks_(clockTicks), pageSizeKiB_(pageSizeKiB) {}

void ProcessCollector::writeSnapshot(std::ostream& out) {
  RecordWriter writer(out);
  writer.schema("activity-processes");
  writer.begin("sample")
      .text(readUptime(paths_.procRoot))
      .number(clockTicks_)
      .number(busyTicks(paths_.procRoot))
      .end();
  // Records follow here.
}

}  // namespace vantrel
