// SPDX-License-Identifier: MIT
#include "gpu/nvidia_source.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "gpu/gpu_vendors.h"

namespace vantrel {

namespace {

// Puts the library's device samples on the GPU list, matched by bus ID. mergeNvidiaSamples finds
// the record of each sample or has appendNvidiaGpu add one, then applySample fills in the readings
// either way. NvidiaSource::read feeds it from a fresh query.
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
  // With a total of 0 the record's memory fields stay as they were. Otherwise used is capped at
  // the total: 9 of 8 becomes 8.
  if (sample.memoryTotalBytes > 0) {
    gpu.memoryTotalBytes = toSignedBytes(sample.memoryTotalBytes);
    gpu.memoryUsedBytes = toSignedBytes(std::min(sample.memoryUsedBytes, sample.memoryTotalBytes));
    gpu.memoryKind = "vram";
  }
}

}  // namespace

void mergeNvidiaSamples(std::vector<GpuRecord>& gpus,
                        const std::vector<NvidiaDeviceSample>& samples) {
  // The first record of each address, indexed: a fixture can list many GPUs,
  // and a search per sample would make the merge quadratic.
  // Reserving first keeps the views into the records' addresses valid.
  gpus.reserve(gpus.size() + samples.size());
  std::unordered_map<std::string_view, std::size_t> firstByAddress;
  firstByAddress.reserve(gpus.size() + samples.size());
  // emplace keeps an existing key, so the first of several records with one address gets the
  // readings.
  for (std::size_t i = 0; i < gpus.size(); ++i) firstByAddress.emplace(gpus[i].pciAddress, i);
  for (const NvidiaDeviceSample& sample : samples) {
    // The size is taken before the append, so it is the index of the record about to be added. A
    // repeated bus ID finds that record and overwrites its readings.
    auto [found, added] = firstByAddress.emplace(sample.busId, gpus.size());
    if (added) appendNvidiaGpu(gpus, sample);
    applySample(gpus[found->second], sample);
  }
}

void NvidiaSource::read(std::vector<GpuRecord>& gpus, const NvidiaLibrary::AsleepTest& asleep) {
  mergeNvidiaSamples(gpus, library_.queryNvidiaDevices(asleep));
}

void NvidiaSource::release() {
  if (library_.initialised()) library_.release();
}

}  // namespace vantrel
