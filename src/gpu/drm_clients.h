#pragma once

#include <cstdint>
#include <map>
#include <string>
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

// The cached fdinfo files of DRM clients and the steady-clock time of the next
// walk over all processes' descriptors.
class DrmClientTracker {
 public:
  DrmClientTracker(std::string procRoot, std::uint64_t discoveryIntervalMs);

  // Walks the processes when due, then reads every cached fdinfo file.
  DrmClientUsage readDrmClients(const std::vector<GpuRecord>& gpus);

 private:
  std::string procRoot_;
  std::uint64_t discoveryIntervalMs_;
  std::vector<std::string> clientInfoPaths_;
  std::int64_t nextClientScan_ = 0;
};

}  // namespace vantrel
