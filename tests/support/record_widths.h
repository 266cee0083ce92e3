// SPDX-License-Identifier: MIT
#pragma once

// How many fields each record line has, its tag included: the one table the
// tests and the fuzz targets check snapshots against. Header only and free of
// the test framework, so the fuzz targets can include it.

#include <cstddef>
#include <string_view>

namespace vantrel::test {

struct RecordWidth {
  std::string_view tag;
  std::size_t fields;
};

// The records of the snapshot kinds and their framing lines.
inline constexpr RecordWidth kRecordWidths[] = {
    {"schema", 3},   {"sample", 2},      {"snapshot-end", 2}, {"frequency", 4}, {"cpu", 4},
    {"cpu-topo", 7}, {"memory", 6},      {"tasks", 3},        {"network", 7},   {"disk", 5},
    {"process", 8},  {"temperature", 5}, {"gpu", 10},         {"engine", 8},    {"gpu-memory", 4},
    {"storage", 5},  {"package", 5},
    {"load", 7},     {"cpu-modes", 12},  {"kernel-value", 4}, {"pressure", 7},
    {"network-detail", 14}, {"disk-detail", 19}, {"storage-detail", 7},
    {"cgroup", 16},  {"cgroup-pressure", 8},
    {"sensor", 10},  {"power-supply", 17},
    {"gpu-state", 3}, {"gpu-process", 7}, {"gpu-process-engine", 9}, {"gpu-process-usage", 10},
    {"gpu-process-memory", 6},
};

// The processes snapshot's sample line also carries the clock-tick rate and
// the machine's busy ticks.
inline constexpr std::size_t kProcessesSampleFields = 4;

// The width of a snapshot record, or 0 for a tag no snapshot writes.
constexpr std::size_t recordWidth(std::string_view tag) {
  for (const RecordWidth& width : kRecordWidths) {
    if (width.tag == tag) return width.fields;
  }
  return 0;
}

}  // namespace vantrel::test
