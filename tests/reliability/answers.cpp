// SPDX-License-Identifier: MIT
#include "reliability/answers.h"

#include <map>
#include <set>

#include "support/harness.h"
#include "support/record_widths.h"

namespace vantrel::test {

namespace {

// Checks an answer from the outside in: overall form, schema line, sample line, closing line, then
// each record's tag and field count. The first rule broken ends the check and its text is
// returned, so later lines may hold further problems. Field values other than the sample's first
// one are not examined here.
std::string schemaOf(const std::string& kind) {
  return kind == "power" ? "activity-process-power" : "activity-" + kind;
}

const std::set<std::string>& tagsOf(const std::string& kind) {
  static const std::map<std::string, std::set<std::string>> tags = {
      {"resources", {"frequency", "cpu", "cpu-topo", "memory", "tasks", "network", "disk"}},
      {"processes", {"process"}},
      {"thermals", {"temperature"}},
      {"gpus", {"gpu", "engine", "gpu-memory"}},
      {"storage", {"storage"}},
      {"power", {"package"}},
      {"system",
       {"load", "cpu-modes", "kernel-value", "pressure", "network-detail", "disk-detail",
        "storage-detail"}},
      {"cgroups", {"cgroup", "cgroup-pressure"}},
      {"sensors", {"sensor", "power-supply"}},
      {"gpu-processes",
       {"gpu-state", "gpu-process", "gpu-process-engine", "gpu-process-usage",
        "gpu-process-memory"}},
  };
  // An unknown kind throws std::out_of_range here instead of passing with an empty set of tags.
  return tags.at(kind);
}

}  // namespace

std::string answerProblem(const std::string& answer, const std::string& kind, bool closing) {
  if (!wellFormed(answer)) return "not well formed";
  std::vector<std::string> all = lines(answer);
  // Guards the indexing of all[0] and all[1], and with closing keeps the sample line from doubling
  // as the last line.
  if (all.size() < (closing ? 3u : 2u)) return "too few lines";
  if (all[0] != "schema\t" + schemaOf(kind) + "\t1") return "bad schema line: " + all[0];
  std::vector<std::string> sample = fields(all[1]);
  // The size is tested before sample[1] is touched, so a line with too few fields is reported, not
  // read past its end.
  if (sample[0] != "sample" ||
      sample.size() != (kind == "processes" ? kProcessesSampleFields : recordWidth("sample")) ||
      sample[1].empty())
    return "bad sample line: " + all[1];
  std::size_t records = all.size();
  if (closing) {
    if (all.back() != "snapshot-end\t" + kind) return "bad closing line: " + all.back();
    --records;
  }
  // Stops before the closing line, whose tag is in no set. An answer without records passes.
  for (std::size_t i = 2; i < records; ++i) {
    std::vector<std::string> parts = fields(all[i]);
    if (tagsOf(kind).count(parts[0]) == 0) return "unexpected line: " + all[i];
    if (parts.size() != recordWidth(parts[0])) return "wrong number of fields: " + all[i];
  }
  return "";
}

}  // namespace vantrel::test
