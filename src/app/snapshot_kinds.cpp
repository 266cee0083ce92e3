// SPDX-License-Identifier: MIT
#include "app/snapshot_kinds.h"

#include <array>

#include "app/collector_set.h"

namespace vantrel {

namespace {

// Keeps one constant table that ties each kind word to its command-line options and to the
// function that writes its snapshot. writeWith takes a CollectorSet accessor as a template
// argument, so each row can store a plain function pointer, and the collector is fetched only when
// that pointer is called. Lookup and usage text walk the same table, so a new row reaches both.
template <auto Collector>
void writeWith(CollectorSet& collectors, std::ostream& out) {
  (collectors.*Collector)().writeSnapshot(out);
}

// The row count is part of the type: an eleventh row needs it raised, and a count above the rows
// listed would leave trailing rows with an empty word and a null writeSnapshot.
constexpr std::array<SnapshotKindRow, 10> kSnapshotKinds = {{
    {"resources", "--activity-resources", true, {}, {}, writeWith<&CollectorSet::resources>},
    {"processes", "--activity-processes", true, {}, {}, writeWith<&CollectorSet::processes>},
    {"thermals", "--activity-thermals", true, {}, {}, writeWith<&CollectorSet::thermals>},
    {"gpus", "--activity-gpus", true, {}, {}, writeWith<&CollectorSet::gpus>},
    {"power", "--activity-process-power", false, "--activity-process-power-reader", "sample",
     writeWith<&CollectorSet::power>},
    {"storage", "--activity-storage", true, {}, {}, writeWith<&CollectorSet::storage>},
    {"system", "--activity-system", true, {}, {}, writeWith<&CollectorSet::system>},
    {"cgroups", "--activity-cgroups", true, {}, {}, writeWith<&CollectorSet::cgroups>},
    {"sensors", "--activity-sensors", true, {}, {}, writeWith<&CollectorSet::sensors>},
    {"gpu-processes", "--activity-gpu-processes", true, {}, {},
     writeWith<&CollectorSet::gpuProcesses>},
}};

}  // namespace

std::span<const SnapshotKindRow> snapshotKinds() {
  return kSnapshotKinds;
}

const SnapshotKindRow* findSnapshotKind(std::string_view word) {
  for (const SnapshotKindRow& kind : kSnapshotKinds) {
    if (kind.word == word) return &kind;
  }
  return nullptr;
}

std::string usageText() {
  std::string text = "Usage: vantrel [--bar-widget|--activity-reader";
  for (const SnapshotKindRow& kind : kSnapshotKinds) {
    text.append("|").append(kind.oneShotOption);
    // The power row adds "|--activity-process-power|--activity-process-power-reader"; a row
    // without its own reader adds one option.
    if (!kind.ownReaderOption.empty()) text.append("|").append(kind.ownReaderOption);
  }
  text.append("]");
  return text;
}

}  // namespace vantrel
