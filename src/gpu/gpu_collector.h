// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "gpu/drm_clients.h"
#include "gpu/gpu_record.h"
#include "gpu/nvidia_library.h"
#include "gpu/pci_ids.h"
#include "util/record_writer.h"
#include "util/source_paths.h"

namespace vantrel {

// A busy percentage or a clock: -1 when unknown (negative, infinite or not a
// number), a whole number when within 0.0001 of one, else two decimals.
std::string formatMetric(double value);

// Puts the NVIDIA readings on the GPUs with the same bus ID, appending a
// record for every GPU the list does not hold yet.
void mergeNvidiaSamples(std::vector<GpuRecord>& gpus,
                        const std::vector<NvidiaDeviceSample>& samples);

// The GPUs found once per run in the DRM class (plus those only the NVIDIA
// library reports), their readings at each snapshot, and their DRM clients.
class GpuCollector {
 public:
  // pciIdsPath names the PCI ID database that discovery reads product names
  // from; a test or fuzz target passes its own file instead of the host's.
  GpuCollector(SourcePaths paths, std::uint64_t discoveryIntervalMs,
               std::string pciIdsPath = kPciIdsDatabasePath);
  void writeSnapshot(std::ostream& out);

 private:
  void discoverGpus();
  void refreshSysfsMetrics();
  void mergeNvidiaReadings();
  void writeGpuRecords(RecordWriter& writer) const;
  void writeDrmClients(RecordWriter& writer);

  SourcePaths paths_;
  std::string pciIdsPath_;
  NvidiaLibrary nvidiaLibrary_;
  bool gpusDiscovered_ = false;
  bool nvidiaPresent_ = false;
  std::vector<GpuRecord> gpus_;
  DrmClientTracker drmClients_;  // cached client fdinfo paths and the next walk's time
};

}  // namespace vantrel
