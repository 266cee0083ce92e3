// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu_record.h"

namespace vantrel {

struct EngineRow {
  std::string pciDevice;
  std::string clientId;
  std::string engine;
  double value = 0;
  double totalCycles = -1;
  double capacity = 1;
  std::string kind;  // "time" or "cycles"
};

// Resident memory of the clients of each GPU, by kind.
struct DrmMemoryTotals {
  std::map<std::string, double> vramTotals;    // PCI device -> bytes
  std::map<std::string, double> sharedTotals;  // PCI device -> bytes
};

struct DrmClientUsage {
  std::vector<EngineRow> rows;                 // clients in fdinfo path order
  std::map<std::string, double> vramTotals;    // PCI device -> bytes
  std::map<std::string, double> sharedTotals;  // PCI device -> bytes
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

// now + intervalMs milliseconds on the steady clock in nanoseconds, or the
// largest time when that does not fit.
std::int64_t clientScanDeadline(std::int64_t nowNs, std::uint64_t intervalMs);

// A descriptor of a DRM device node found by a walk: its fdinfo file, and the
// descriptor's own link, which tells the node that a client without a PCI
// device opened.
struct ClientDescriptor {
  std::string infoPath;
  std::string linkPath;
};

// The cached fdinfo files of DRM clients and the steady-clock time of the next
// walk over all processes' descriptors.
class DrmClientTracker {
 public:
  DrmClientTracker(std::string procRoot, std::uint64_t discoveryIntervalMs);

  // Called with each distinct client of a known GPU, in fdinfo path order,
  // and the index of its GPU.
  using ClientVisitor = std::function<void(const DrmClientSample& client, std::size_t gpu)>;

  // Walks the processes when due, then reads every cached fdinfo file.
  DrmClientUsage readDrmClients(const std::vector<GpuRecord>& gpus);

  // Walks all processes' descriptors when the interval since the last walk
  // has passed.
  void walkProcessesIfDue();

  // Reads every cached fdinfo file (no walk), hands each client to the
  // visitor as its file is parsed, and returns the clients' memory totals;
  // files that no longer read as a client leave the cache. A client matches
  // the GPU its drm-pdev line names or, without one (a platform device), the
  // GPU whose DRM node its descriptor links to now; the client handed on
  // then carries that GPU's address as its device.
  DrmMemoryTotals readClients(const std::vector<GpuRecord>& gpus, const ClientVisitor& onClient);

  // Whether, at the last walk, a process held an NVIDIA device node open
  // (/dev/nvidia0 and so on; the control and memory nodes do not count).
  bool nvidiaDevicesInUse() const { return nvidiaDevicesInUse_; }

 private:
  void walkProcesses();
  void collectClientDescriptors(const std::string& processEntry,
                                std::vector<ClientDescriptor>& descriptors, bool& nvidiaInUse);

  std::string procRoot_;
  std::uint64_t discoveryIntervalMs_;
  std::vector<ClientDescriptor> clientInfoPaths_;  // by fdinfo path
  std::int64_t nextClientScan_ = 0;
  bool nvidiaDevicesInUse_ = false;
  std::string fileBuffer_;
};

}  // namespace vantrel
