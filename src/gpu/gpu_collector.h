// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/drm_clients.h"
#include "gpu/gpu_record.h"
#include "gpu/gpu_sysfs.h"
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

// What the program knows of one GPU's power state and use at a snapshot,
// so that it is never the reason the GPU is awake.
struct GpuPowerWatch {
  bool asleep = false;            // powered down at this snapshot
  std::optional<bool> canSleep;   // read once per snapshot, when it matters
  // The engine counters of its DRM clients at the last snapshot that read them.
  std::optional<std::uint64_t> usageDigest;
  bool usageQuiet = false;        // the last two snapshots' digests are the same
};

// The GPUs found once per run in the DRM class (plus those only the NVIDIA
// library reports), their readings at each snapshot, and their DRM clients.
// A GPU that is powered down, or that can power down and whose clients'
// engines did not move over the last two snapshots, is not read at all; the
// NVIDIA library is loaded only while one of its GPUs is awake and either
// cannot power down or is in use by another process.
class GpuCollector {
 public:
  // pciIdsPath names the PCI ID database that discovery reads product names
  // from; a test or fuzz target passes its own file instead of the host's.
  GpuCollector(SourcePaths paths, std::uint64_t discoveryIntervalMs,
               std::string pciIdsPath = kPciIdsDatabasePath);
  void writeSnapshot(std::ostream& out);

  // For a reader: from the first walk on, the DRM device nodes are watched
  // for opens, and a walk that falls due is done only when something can
  // have changed (DrmClientTracker::walkProcessesIfDue).
  void watchDeviceNodes();

  // For a reader: the busy and memory files of the GPUs and the fdinfo files
  // of known DRM clients stay open between snapshots, on sysfs and procfs.
  void holdKernelFiles();

 private:
  void discoverGpus();
  void readPowerStates();
  void refreshSysfsMetrics();
  void mergeNvidiaReadings();
  void writeGpuRecords(RecordWriter& writer) const;
  void writeDrmClients(RecordWriter& writer);
  void releaseNvidiaIfUnneeded();

  std::string powerDirectory(const GpuRecord& gpu) const;
  bool canSleep(std::size_t gpu);
  bool idle(std::size_t gpu);
  bool nvidiaNeeded();
  bool nvidiaGpuNeedsLibrary(bool asleep, bool canSleep);
  bool nvidiaInUse();
  void walkClientsOnce(bool timed = false);

  SourcePaths paths_;
  std::string pciIdsPath_;
  NvidiaLibrary nvidiaLibrary_;
  bool gpusDiscovered_ = false;
  bool nvidiaPresent_ = false;
  std::vector<GpuRecord> gpus_;
  std::vector<std::string> nvidiaDriverGpus_;
  std::vector<GpuPowerWatch> watches_;  // one per GPU, in the order of gpus_
  std::vector<GpuSysfsFiles> sysfsFiles_;  // one per GPU, in the order of gpus_
  HoldRule sysHold_;
  DrmClientTracker drmClients_;         // cached client fdinfo paths and the next walk's time
  bool walkedThisSnapshot_ = false;
};

}  // namespace vantrel
