// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "gpu/drm_clients.h"
#include "gpu/gpu_record.h"
#include "gpu/nvidia_source.h"
#include "gpu/pci_ids.h"
#include "gpu/sysfs_source.h"
#include "gpu/wake_policy.h"
#include "util/record_writer.h"
#include "util/source_paths.h"

namespace vantrel {

// A busy percentage or a clock: -1 when unknown (negative, infinite or not a
// number), a whole number when within 0.0001 of one, else two decimals.
std::string formatMetric(double value);

// The GPUs found once per run in the DRM class (plus those only the NVIDIA
// library reports), their readings at each snapshot, and their DRM clients.
// The sources stand side by side: the sysfs files of each vendor, NVIDIA's
// library and the DRM clients' fdinfo files; the wake policy decides at each
// snapshot which GPUs may be read and whether the library is needed, and the
// collector asks it, then reads the sources in order and writes.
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
  // of known DRM clients stay open between snapshots, below the roots that
  // hold files.
  void holdKernelFiles(const HeldRoots& roots);

  // What the gpu-processes snapshot shares with this one, so that both see
  // the same GPUs, clients, history and library: the start of a snapshot
  // (the GPUs found, then the wake policy's decision) and the room's parts.
  void decideSnapshot();
  std::vector<GpuRecord>& gpus() { return gpus_; }
  GpuWakePolicy& wakePolicy() { return wake_; }
  NvidiaSource& nvidia() { return nvidia_; }
  DrmClientTracker& drmClients() { return drmClients_; }
  const SourcePaths& paths() const { return paths_; }

  // For a snapshot that asks the wake policy only (the sensors snapshot,
  // which must not wake a GPU through its hwmon chips): after decideSnapshot
  // and its questions, in a reader, the clients' history is gathered unless
  // a gpus or gpu-processes snapshot moved it since the last call, so that a
  // reader asked for those as well walks and reads the clients no more often.
  void keepClientHistory();

 private:
  void discoverGpus();
  void writeGpuRecords(RecordWriter& writer) const;
  void writeDrmClients(RecordWriter& writer);

  SourcePaths paths_;
  std::string pciIdsPath_;
  bool gpusDiscovered_ = false;
  bool reader_ = false;  // holds files between snapshots
  std::uint64_t historyKept_ = 0;  // the policy's history moves after keepClientHistory
  bool nvidiaPresent_ = false;
  std::vector<GpuRecord> gpus_;
  std::vector<std::string> nvidiaDriverGpus_;
  GpuWakePolicy wake_;
  GpuSysfsSource sysfs_;
  NvidiaSource nvidia_;
  DrmClientTracker drmClients_;  // cached client fdinfo paths and the next walk's time
};

}  // namespace vantrel
