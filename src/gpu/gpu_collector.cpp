// SPDX-License-Identifier: MIT
#include "gpu/gpu_collector.h"

#include <cmath>
#include <utility>

#include "gpu/gpu_discovery.h"
#include "util/files.h"
#include "util/text.h"

namespace vantrel {

namespace {

constexpr double kWholeTolerance = 0.0001;

}  // namespace

std::string formatMetric(double value) {
  if (!(value >= 0.0) || std::isinf(value)) return "-1";
  double whole = roundHalfAwayFromZero(value);
  if (std::fabs(value - whole) < kWholeTolerance) return formatRounded(whole);
  return formatFixed2(value);
}

GpuCollector::GpuCollector(SourcePaths paths, std::uint64_t discoveryIntervalMs,
                           std::string pciIdsPath)
    : paths_(std::move(paths)),
      pciIdsPath_(std::move(pciIdsPath)),
      wake_(paths_.sysRoot),
      nvidia_(paths_.nvidiaFixturePath),
      drmClients_(paths_.procRoot, discoveryIntervalMs) {}

// The wake policy decides first; the sysfs files of the GPUs that may be
// read, then NVIDIA's library when it is needed, fill the readings. At the
// end of a snapshot that does not need it, the library lets go of its GPUs
// so that they can power down.
void GpuCollector::writeSnapshot(std::ostream& out) {
  decideSnapshot();
  sysfs_.refresh(gpus_, [this](std::size_t gpu) { return wake_.mayRead(gpu); });
  if (wake_.libraryNeeded()) nvidia_.read(gpus_, wake_.asleepTest());
  RecordWriter writer(out);
  writer.schema("activity-gpus");
  writer.sample(readUptime(paths_.procRoot));
  writeGpuRecords(writer);
  if (!gpus_.empty()) writeDrmClients(writer);
  if (!wake_.libraryNeeded()) nvidia_.release();
}

void GpuCollector::decideSnapshot() {
  discoverGpus();
  wake_.decide(gpus_, nvidiaDriverGpus_, nvidiaPresent_ || !paths_.nvidiaFixturePath.empty(),
               drmClients_);
}

void GpuCollector::watchDeviceNodes() {
  drmClients_.watchDeviceNodes(paths_.drmDevicePath, paths_.nvidiaDevicePath);
}

void GpuCollector::holdKernelFiles(const HeldRoots& roots) {
  reader_ = true;
  sysfs_.holdKernelFiles(roots.sys);
  drmClients_.holdKernelFiles(roots.proc);
}

// A one-shot run has no history to keep: its one snapshot reads every GPU
// that is awake.
void GpuCollector::keepClientHistory() {
  if (!reader_ || gpus_.empty()) return;
  if (wake_.historyMoves() == historyKept_) wake_.gatherClientHistory(gpus_, drmClients_);
  historyKept_ = wake_.historyMoves();
}

void GpuCollector::discoverGpus() {
  if (gpusDiscovered_) return;
  gpusDiscovered_ = true;
  GpuDiscovery found = discoverDrmGpus(paths_.sysRoot, paths_.procRoot, pciIdsPath_);
  gpus_ = std::move(found.gpus);
  nvidiaPresent_ = found.nvidiaPresent;
  nvidiaDriverGpus_ = std::move(found.nvidiaDriverGpus);
}

void GpuCollector::writeGpuRecords(RecordWriter& writer) const {
  for (const GpuRecord& gpu : gpus_) {
    // The address matches DRM clients and NVIDIA readings as read; only the
    // record leaves out the blanks around these names.
    writer.begin("gpu")
        .text(trimView(gpu.pciAddress))
        .text(gpu.vendorName)
        .text(trimView(gpu.driver))
        .text(trimView(gpu.productName))
        .text(formatMetric(gpu.busyPercent))
        .signedNumber(gpu.memoryUsedBytes)
        .signedNumber(gpu.memoryTotalBytes)
        .text(gpu.memoryKind)
        .text(formatMetric(gpu.frequencyMhz))
        .end();
  }
}

// Each client's engine rows are written as its file is parsed; only the
// memory totals wait for the last client. The engine counters of each GPU's
// clients are summed up in a digest for the wake policy, to tell at the next
// snapshot whether anything moved.
void GpuCollector::writeDrmClients(RecordWriter& writer) {
  wake_.walkClients(drmClients_);
  std::vector<UsageDigest> digests(gpus_.size());
  DrmMemoryTotals totals =
      drmClients_.readClients(gpus_, [&](const DrmClientSample& client, std::size_t gpu) {
        UsageDigest& digest = digests[gpu];
        digest.addClient(client);
        forEachEngineSample(client, [&](const EngineSample& engine) {
          digest.addEngine(engine);
          writer.begin("engine")
              .text(client.pciDevice)
              .text(client.clientId)
              .text(engine.engine)
              .rounded(engine.value)
              .rounded(engine.totalCycles)
              .rounded(engine.capacity)
              .text(engine.kind)
              .end();
        });
      });
  wake_.noteUsage(digests);
  for (const auto& [device, bytes] : totals.vramTotals) {
    writer.begin("gpu-memory").text(device).text("vram").rounded(bytes).end();
  }
  for (const auto& [device, bytes] : totals.sharedTotals) {
    writer.begin("gpu-memory").text(device).text("shared").rounded(bytes).end();
  }
}

}  // namespace vantrel
