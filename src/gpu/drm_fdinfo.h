// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// The DRM fdinfo record of one file description of a GPU's device node:
// text in, values out.

struct EngineRow {
  std::string pciDevice;
  std::string clientId;
  std::string engine;
  double value = 0;
  double totalCycles = -1;
  double capacity = 1;
  std::string kind;  // "time" or "cycles"
};

// What one engine's fdinfo lines said; each part is absent until a line sets it.
struct DrmEngineReading {
  std::string name;
  std::optional<double> value;  // busy time (ns) or busy cycles, of the later line
  bool cycles = false;          // kind of value: "cycles" rather than "time"
  std::optional<double> time;   // busy time (ns) of the last time line
  std::optional<double> totalCycles;
  std::optional<double> capacity;
};

struct DrmRegionReading {
  std::string name;
  double bytes = 0;
};

// One DRM file description's fdinfo record.
struct DrmClientSample {
  std::string clientId;
  std::string pciDevice;  // lower case
  std::vector<DrmEngineReading> engines;
  std::vector<DrmRegionReading> resident;
};

DrmClientSample parseDrmFdinfo(std::string_view text);

// One engine of a client as its row gives it, viewed in the client's sample.
struct EngineSample {
  std::string_view engine;
  double value = 0;
  double totalCycles = -1;
  double capacity = 1;
  std::string_view kind;  // "time" or "cycles"
};

// The engines of a client that give a row, in the order the file first names
// them: every engine with a value, the later of its time and cycles lines
// deciding the kind. Cycles count only with the total they are a share of:
// an engine that has no total takes its busy time (panfrost and msm write
// both, in either order, without a total), and without one gives no row.
// Capacity defaults to 1, total cycles to -1.
template <typename Visit>
void forEachEngineSample(const DrmClientSample& sample, Visit&& visit) {
  for (const DrmEngineReading& engine : sample.engines) {
    if (!engine.value) continue;
    const bool cycles = engine.cycles && engine.totalCycles;
    if (engine.cycles && !cycles && !engine.time) continue;
    EngineSample row;
    row.engine = engine.name;
    row.value = cycles || !engine.cycles ? *engine.value : *engine.time;
    row.totalCycles = engine.totalCycles.value_or(-1.0);
    row.capacity = engine.capacity && *engine.capacity > 0 ? *engine.capacity : 1.0;
    row.kind = cycles ? "cycles" : "time";
    visit(row);
  }
}

std::vector<EngineRow> clientEngineRows(const DrmClientSample& sample);
void appendEngineRows(const DrmClientSample& sample, std::vector<EngineRow>& rows);

// Region names holding "vram" or "local" are device memory; the rest is shared.
bool isDeviceMemoryRegion(std::string_view region);

}  // namespace vantrel
