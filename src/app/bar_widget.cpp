// SPDX-License-Identifier: MIT
#include "app/bar_widget.h"

#include <string>

#include "resources/resource_parsers.h"
#include "util/cpu_columns.h"
#include "util/files.h"
#include "util/record_writer.h"
#include "util/text.h"

namespace vantrel {

namespace {

// The machine-wide line with at least the counters up to idle (user, nice,
// system, idle); iowait counts when the line has it.
constexpr std::size_t kBarCpuCounters = kIdleColumn;

// Looks no further than the first line, and the name must be exactly "cpu", so a per-core line
// such as "cpu0" is refused. A line that fails to parse gives no record.
void writeCpuSummary(const std::string& statContent, RecordWriter& writer) {
  std::string_view line = statContent;
  line = line.substr(0, line.find('\n'));
  auto times = parseCpuTimesLine(line, kBarCpuCounters);
  if (!times || times->name != "cpu") return;
  writer.begin("cpu").number(times->idle).number(times->total).end();
}

void writeMemorySummary(std::string_view meminfo, RecordWriter& writer) {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  forEachMeminfoEntry(meminfo, [&](std::string_view key, std::uint64_t value) {
    if (key == "MemTotal") total = value;
    if (key == "MemAvailable") available = value;
  });
  // The total stays 0 when MemTotal is missing, and leaving here keeps the division below from
  // dividing by zero.
  if (total == 0) return;
  // Available is capped at the total because the unsigned subtraction would otherwise wrap. A
  // total of 1000 with 250 available gives 750 used and 75 percent; with 1200 available it gives
  // 0. A missing MemAvailable counts as 0, hence 100 percent.
  std::uint64_t used = total - (available < total ? available : total);
  double percent = static_cast<double>(used) / static_cast<double>(total) * 100.0;
  writer.begin("memory").fixed2(percent).end();
}

void writeLoadSummary(const std::string& procRoot, RecordWriter& writer) {
  auto line = readFirstLine(joinPath(procRoot, "loadavg"));
  if (!line) return;
  auto words = splitWhitespaceViews(*line);
  if (words.empty()) return;
  // The first word goes out as the kernel wrote it, without a numeric conversion.
  writer.begin("load").text(words[0]).end();
}

}  // namespace

// The records are independent: a file that cannot be read costs only its own record.
void writeBarWidgetSummary(const SourcePaths& paths, std::ostream& out) {
  RecordWriter writer(out);
  std::string content;
  if (readFileInto(joinPath(paths.procRoot, "stat"), content)) writeCpuSummary(content, writer);
  if (readFileInto(joinPath(paths.procRoot, "meminfo"), content)) {
    writeMemorySummary(content, writer);
  }
  writeLoadSummary(paths.procRoot, writer);
}

}  // namespace vantrel
