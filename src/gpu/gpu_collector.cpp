// SPDX-License-Identifier: MIT
#include "gpu/gpu_collector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "gpu/gpu_discovery.h"
#include "gpu/gpu_sysfs.h"
#include "gpu/gpu_vendors.h"
#include "util/files.h"
#include "util/text.h"

namespace vantrel {

namespace {

constexpr double kWholeTolerance = 0.0001;

GpuRecord& appendNvidiaGpu(std::vector<GpuRecord>& gpus, const NvidiaDeviceSample& sample) {
  GpuRecord& gpu = gpus.emplace_back();
  gpu.pciAddress = sample.busId;
  gpu.vendorId = nvidiaVendor().id;
  gpu.productName = sample.name.empty() ? fallbackProductName(nvidiaVendor().name) : sample.name;
  return gpu;
}

void applySample(GpuRecord& gpu, const NvidiaDeviceSample& sample) {
  gpu.vendorName = nvidiaVendor().name;
  gpu.driver = kNvidiaDriver;
  if (!sample.name.empty()) gpu.productName = sample.name;
  gpu.busyPercent = sample.utilisationPercent;
  gpu.frequencyMhz = sample.graphicsClockMhz;
  if (sample.memoryTotalBytes > 0) {
    gpu.memoryTotalBytes = toSignedBytes(sample.memoryTotalBytes);
    gpu.memoryUsedBytes = toSignedBytes(std::min(sample.memoryUsedBytes, sample.memoryTotalBytes));
    gpu.memoryKind = "vram";
  }
}

}  // namespace

std::string formatMetric(double value) {
  if (!(value >= 0.0) || std::isinf(value)) return "-1";
  double whole = roundHalfAwayFromZero(value);
  if (std::fabs(value - whole) < kWholeTolerance) return formatRounded(whole);
  return formatFixed2(value);
}

void mergeNvidiaSamples(std::vector<GpuRecord>& gpus,
                        const std::vector<NvidiaDeviceSample>& samples) {
  // The first record of each address, indexed: a fixture can list many GPUs,
  // and a search per sample would make the merge quadratic.
  // Reserving first keeps the views into the records' addresses valid.
  gpus.reserve(gpus.size() + samples.size());
  std::unordered_map<std::string_view, std::size_t> firstByAddress;
  firstByAddress.reserve(gpus.size() + samples.size());
  for (std::size_t i = 0; i < gpus.size(); ++i) firstByAddress.emplace(gpus[i].pciAddress, i);
  for (const NvidiaDeviceSample& sample : samples) {
    auto [found, added] = firstByAddress.emplace(sample.busId, gpus.size());
    if (added) appendNvidiaGpu(gpus, sample);
    applySample(gpus[found->second], sample);
  }
}

GpuCollector::GpuCollector(SourcePaths paths, std::uint64_t discoveryIntervalMs,
                           std::string pciIdsPath)
    : paths_(std::move(paths)),
      pciIdsPath_(std::move(pciIdsPath)),
      nvidiaLibrary_(paths_.nvidiaFixturePath),
      drmClients_(paths_.procRoot, discoveryIntervalMs) {}

void GpuCollector::writeSnapshot(std::ostream& out) {
  discoverGpus();
  refreshSysfsMetrics();
  mergeNvidiaReadings();
  RecordWriter writer(out);
  writer.schema("activity-gpus");
  writer.sample(readUptime(paths_.procRoot));
  writeGpuRecords(writer);
  if (gpus_.empty()) return;
  writeDrmClients(writer);
}

void GpuCollector::discoverGpus() {
  if (gpusDiscovered_) return;
  gpusDiscovered_ = true;
  GpuDiscovery found = discoverDrmGpus(paths_.sysRoot, paths_.procRoot, pciIdsPath_);
  gpus_ = std::move(found.gpus);
  nvidiaPresent_ = found.nvidiaPresent;
}

void GpuCollector::refreshSysfsMetrics() {
  for (GpuRecord& gpu : gpus_) readSysfsMetrics(gpu);
}

void GpuCollector::mergeNvidiaReadings() {
  if (!nvidiaPresent_ && paths_.nvidiaFixturePath.empty()) return;
  mergeNvidiaSamples(gpus_, nvidiaLibrary_.queryNvidiaDevices());
}

void GpuCollector::writeGpuRecords(RecordWriter& writer) const {
  for (const GpuRecord& gpu : gpus_) {
    writer.begin("gpu")
        .text(sanitizeField(gpu.pciAddress))
        .text(gpu.vendorName)
        .text(sanitizeField(gpu.driver))
        .text(sanitizeField(gpu.productName))
        .text(formatMetric(gpu.busyPercent))
        .signedNumber(gpu.memoryUsedBytes)
        .signedNumber(gpu.memoryTotalBytes)
        .text(gpu.memoryKind)
        .text(formatMetric(gpu.frequencyMhz))
        .end();
  }
}

// Each client's engine rows are written as its file is parsed; only the
// memory totals wait for the last client.
void GpuCollector::writeDrmClients(RecordWriter& writer) {
  drmClients_.walkProcessesIfDue();
  DrmMemoryTotals totals =
      drmClients_.readClients(gpus_, [&](const DrmClientSample& client, std::size_t) {
        forEachEngineSample(client, [&](const EngineSample& engine) {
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
  for (const auto& [device, bytes] : totals.vramTotals) {
    writer.begin("gpu-memory").text(device).text("vram").rounded(bytes).end();
  }
  for (const auto& [device, bytes] : totals.sharedTotals) {
    writer.begin("gpu-memory").text(device).text("shared").rounded(bytes).end();
  }
}

}  // namespace vantrel
