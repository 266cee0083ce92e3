// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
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

struct DrmClientUsage {
  std::vector<EngineRow> rows;                 // clients in fdinfo path order
  std::map<std::string, double> vramTotals;    // PCI device -> bytes
  std::map<std::string, double> sharedTotals;  // PCI device -> bytes
};

// What one engine's fdinfo lines said; each part is absent until a line sets it.
struct DrmEngineReading {
  std::string name;
  std::optional<double> value;  // busy time (ns) or busy cycles
  bool cycles = false;          // kind of value: "cycles" rather than "time"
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

// The engines of a client that give a row: every engine with a value, except
// a cycles engine without a total. Capacity defaults to 1, total cycles to -1.
std::vector<EngineRow> clientEngineRows(const DrmClientSample& sample);
void appendEngineRows(const DrmClientSample& sample, std::vector<EngineRow>& rows);

// Region names holding "vram" or "local" are device memory; the rest is shared.
bool isDeviceMemoryRegion(std::string_view region);

// now + intervalMs milliseconds on the steady clock in nanoseconds, or the
// largest time when that does not fit.
std::int64_t clientScanDeadline(std::int64_t nowNs, std::uint64_t intervalMs);

// The cached fdinfo files of DRM clients and the steady-clock time of the next
// walk over all processes' descriptors.
class DrmClientTracker {
 public:
  DrmClientTracker(std::string procRoot, std::uint64_t discoveryIntervalMs);

  // Walks the processes when due, then reads every cached fdinfo file.
  DrmClientUsage readDrmClients(const std::vector<GpuRecord>& gpus);

 private:
  void walkProcessesIfDue();
  void walkProcesses();
  void collectClientDescriptors(const std::string& processEntry,
                                std::vector<std::string>& infoPaths);

  std::string procRoot_;
  std::uint64_t discoveryIntervalMs_;
  std::vector<std::string> clientInfoPaths_;
  std::int64_t nextClientScan_ = 0;
  std::string fileBuffer_;
};

}  // namespace vantrel
