// SPDX-License-Identifier: MIT
#include "gpu/gpu_collector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "gpu/gpu_discovery.h"
#include "gpu/gpu_power.h"
#include "gpu/gpu_sysfs.h"
#include "gpu/gpu_vendors.h"
#include "util/files.h"
#include "util/text.h"

namespace vantrel {

namespace {

constexpr double kWholeTolerance = 0.0001;

// FNV-1a over the client IDs, engine names and counter values of one GPU's
// clients in the order they are read, with a separator after each part.
class UsageDigest {
 public:
  void add(std::string_view text) {
    for (char c : text) mix(static_cast<unsigned char>(c));
    mix(0xff);
  }
  void add(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int shift = 0; shift < 64; shift += 8) mix(static_cast<unsigned char>(bits >> shift));
  }
  std::uint64_t value() const { return hash_; }

 private:
  void mix(unsigned char byte) {
    hash_ ^= byte;
    hash_ *= 0x100000001b3ull;
  }
  std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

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

// Found with NVIDIA's vendor ID, or read through its library.
bool isNvidiaGpu(const GpuRecord& gpu) {
  return gpu.vendorId == nvidiaVendor().id || gpu.driver == kNvidiaDriver;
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
  walkedThisSnapshot_ = false;
  discoverGpus();
  readPowerStates();
  refreshSysfsMetrics();
  mergeNvidiaReadings();
  RecordWriter writer(out);
  writer.schema("activity-gpus");
  writer.sample(readUptime(paths_.procRoot));
  writeGpuRecords(writer);
  if (!gpus_.empty()) writeDrmClients(writer);
  releaseNvidiaIfUnneeded();
}

void GpuCollector::watchDeviceNodes() {
  drmClients_.watchDeviceNodes(paths_.drmDevicePath);
}

void GpuCollector::holdKernelFiles() {
  sysHold_.allow();
  drmClients_.holdKernelFiles();
}

void GpuCollector::discoverGpus() {
  if (gpusDiscovered_) return;
  gpusDiscovered_ = true;
  GpuDiscovery found = discoverDrmGpus(paths_.sysRoot, paths_.procRoot, pciIdsPath_);
  gpus_ = std::move(found.gpus);
  nvidiaPresent_ = found.nvidiaPresent;
  nvidiaDriverGpus_ = std::move(found.nvidiaDriverGpus);
}

// The device directory holds the power attributes; a GPU only NVIDIA's
// library reports has none of its own, so its PCI device's is used.
std::string GpuCollector::powerDirectory(const GpuRecord& gpu) const {
  if (!gpu.devicePath.empty()) return gpu.devicePath;
  return pciDeviceDirectory(paths_.sysRoot, gpu.pciAddress);
}

void GpuCollector::readPowerStates() {
  watches_.resize(gpus_.size());
  for (std::size_t i = 0; i < gpus_.size(); ++i) {
    watches_[i].asleep = readAsleep(powerDirectory(gpus_[i]));
    watches_[i].canSleep.reset();
  }
}

bool GpuCollector::canSleep(std::size_t gpu) {
  GpuPowerWatch& watch = watches_[gpu];
  if (!watch.canSleep)
    watch.canSleep = readCanSleep(powerDirectory(gpus_[gpu]), gpus_[gpu].cardPath);
  return *watch.canSleep;
}

// Reading a GPU's files resets its idle timer, so a GPU that can power down is
// left alone while nothing uses it: no client's engine counter moved over the
// last two snapshots (and, for one driven by NVIDIA's driver, which publishes
// no client usage, no process has its device node open).
bool GpuCollector::idle(std::size_t gpu) {
  if (!watches_[gpu].usageQuiet || !canSleep(gpu)) return false;
  return !(isNvidiaGpu(gpus_[gpu]) && nvidiaInUse());
}

// A held file is never read while its GPU sleeps or idles: an open
// descriptor does not wake the device, a read does.
void GpuCollector::refreshSysfsMetrics() {
  sysfsFiles_.resize(gpus_.size());
  const Hold hold = sysHold_.choose(paths_.sysRoot, Hold::OneRecord);
  for (std::size_t i = 0; i < gpus_.size(); ++i) {
    if (watches_[i].asleep || idle(i)) {
      resetReadings(gpus_[i]);
    } else {
      sysfsFiles_[i].hold = hold;
      readSysfsMetrics(gpus_[i], sysfsFiles_[i]);
    }
  }
}

// NVIDIA's device nodes are not DRM nodes: no watch sees them opened, so
// their use is looked for at every interval.
bool GpuCollector::nvidiaInUse() {
  walkClientsOnce(true);
  return drmClients_.nvidiaDevicesInUse();
}

void GpuCollector::walkClientsOnce(bool timed) {
  if (walkedThisSnapshot_) return;
  walkedThisSnapshot_ = true;
  drmClients_.walkProcessesIfDue(timed);
}

bool GpuCollector::nvidiaGpuNeedsLibrary(bool asleep, bool canSleep) {
  return !asleep && (!canSleep || nvidiaInUse());
}

// The library is needed while an NVIDIA GPU is awake and either cannot power
// down or is in use. NVIDIA GPUs nobody has listed yet (the library or the
// fixture reports them) are asked for as before.
bool GpuCollector::nvidiaNeeded() {
  if (!nvidiaPresent_ && paths_.nvidiaFixturePath.empty()) return false;
  bool anyKnown = false;
  for (std::size_t i = 0; i < gpus_.size(); ++i) {
    if (!isNvidiaGpu(gpus_[i])) continue;
    anyKnown = true;
    if (nvidiaGpuNeedsLibrary(watches_[i].asleep, watches_[i].asleep || canSleep(i))) return true;
  }
  std::unordered_set<std::string_view> listed;
  if (!nvidiaDriverGpus_.empty()) {
    for (const GpuRecord& gpu : gpus_) listed.insert(gpu.pciAddress);
  }
  for (const std::string& address : nvidiaDriverGpus_) {
    if (listed.count(address) != 0) continue;
    anyKnown = true;
    const std::string directory = pciDeviceDirectory(paths_.sysRoot, address);
    const bool asleep = readAsleep(directory);
    if (nvidiaGpuNeedsLibrary(asleep, asleep || readCanSleep(directory, ""))) return true;
  }
  return !anyKnown;
}

void GpuCollector::mergeNvidiaReadings() {
  if (!nvidiaNeeded()) return;
  // Usually none is asleep, and then no sample is looked up at all.
  std::unordered_set<std::string_view> asleep;
  for (std::size_t i = 0; i < gpus_.size(); ++i) {
    if (watches_[i].asleep) asleep.insert(gpus_[i].pciAddress);
  }
  for (const std::string& address : nvidiaDriverGpus_) {
    if (readAsleep(pciDeviceDirectory(paths_.sysRoot, address))) asleep.insert(address);
  }
  NvidiaLibrary::AsleepTest isAsleep;
  if (!asleep.empty()) isAsleep = [&](std::string_view busId) { return asleep.count(busId) != 0; };
  mergeNvidiaSamples(gpus_, nvidiaLibrary_.queryNvidiaDevices(isAsleep));
  watches_.resize(gpus_.size());  // GPUs the library reported first
}

// At the end of a snapshot that no longer needs it, the library lets go of
// its GPUs so that they can power down.
void GpuCollector::releaseNvidiaIfUnneeded() {
  if (nvidiaLibrary_.initialised() && !nvidiaNeeded()) nvidiaLibrary_.release();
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
// clients are summed up in a digest, to tell at the next snapshot whether
// anything moved.
void GpuCollector::writeDrmClients(RecordWriter& writer) {
  walkClientsOnce();
  std::vector<UsageDigest> digests(gpus_.size());
  DrmMemoryTotals totals =
      drmClients_.readClients(gpus_, [&](const DrmClientSample& client, std::size_t gpu) {
        UsageDigest& digest = digests[gpu];
        digest.add(client.clientId);
        forEachEngineSample(client, [&](const EngineSample& engine) {
          digest.add(engine.engine);
          digest.add(engine.value);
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
  for (std::size_t i = 0; i < gpus_.size(); ++i) {
    GpuPowerWatch& watch = watches_[i];
    watch.usageQuiet = watch.usageDigest == digests[i].value();
    watch.usageDigest = digests[i].value();
  }
  for (const auto& [device, bytes] : totals.vramTotals) {
    writer.begin("gpu-memory").text(device).text("vram").rounded(bytes).end();
  }
  for (const auto& [device, bytes] : totals.sharedTotals) {
    writer.begin("gpu-memory").text(device).text("shared").rounded(bytes).end();
  }
}

}  // namespace vantrel
