// SPDX-License-Identifier: MIT
#include "gpu/wake_policy.h"

#include <string_view>
#include <utility>

#include "gpu/gpu_power.h"
#include "gpu/gpu_vendors.h"

namespace vantrel {

GpuWakePolicy::GpuWakePolicy(std::string sysRoot) : sysRoot_(std::move(sysRoot)) {}

// The device directory holds the power attributes; a GPU only NVIDIA's
// library reports has none of its own, so its PCI device's is used.
void GpuWakePolicy::place(Watch& watch, const GpuRecord& gpu) const {
  watch.placed = true;
  watch.powerDirectory =
      gpu.devicePath.empty() ? pciDeviceDirectory(sysRoot_, gpu.pciAddress) : gpu.devicePath;
  watch.cardPath = gpu.cardPath;
}

void GpuWakePolicy::decide(const std::vector<GpuRecord>& gpus,
                           const std::vector<std::string>& nvidiaDriverGpus, bool nvidiaWanted,
                           DrmClientTracker& clients) {
  walked_ = false;
  asleepAddresses_.clear();
  watches_.resize(gpus.size());
  decided_ = gpus.size();
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    Watch& watch = watches_[i];
    if (!watch.placed) place(watch, gpus[i]);
    watch.nvidia = isNvidiaGpu(gpus[i]);
    watch.asleep = readAsleep(watch.powerDirectory);
    watch.canSleep.reset();
    if (watch.asleep) asleepAddresses_.insert(gpus[i].pciAddress);
  }
  unlisted_.clear();
  if (nvidiaWanted) watchUnlisted(gpus, nvidiaDriverGpus);

  // NVIDIA's driver publishes no client usage, so whether one of its GPUs
  // that could power down is in use is told by its device nodes alone.
  // Those are not DRM nodes: no watch sees them opened, so the walk that
  // looks for them is timed.
  nvidiaUseMatters_ = false;
  for (Watch& watch : watches_) {
    if (watch.nvidia && !watch.asleep && canSleep(watch)) nvidiaUseMatters_ = true;
  }
  for (Watch& watch : unlisted_) {
    if (!watch.asleep && canSleep(watch)) nvidiaUseMatters_ = true;
  }
  if (nvidiaUseMatters_) walkClients(clients);
  nvidiaInUse_ = nvidiaUseMatters_ && clients.nvidiaDevicesInUse();

  bool anyNvidia = !unlisted_.empty();
  bool needed = false;
  for (Watch& watch : watches_) {
    watch.mayRead = !watch.asleep && !idle(watch);
    if (!watch.nvidia) continue;
    anyNvidia = true;
    needed = needed || needsLibrary(watch);
  }
  for (Watch& watch : unlisted_) needed = needed || needsLibrary(watch);
  libraryNeeded_ = nvidiaWanted && (needed || !anyNvidia);
}

// The NVIDIA driver's GPUs without a record yet (no DRM card, and the
// library not asked so far), watched through their PCI device directories.
void GpuWakePolicy::watchUnlisted(const std::vector<GpuRecord>& gpus,
                                  const std::vector<std::string>& nvidiaDriverGpus) {
  if (nvidiaDriverGpus.empty()) return;
  std::unordered_set<std::string_view> listed;
  for (const GpuRecord& gpu : gpus) listed.insert(gpu.pciAddress);
  for (const std::string& address : nvidiaDriverGpus) {
    if (listed.count(address) != 0) continue;
    Watch& watch = unlisted_.emplace_back();
    watch.placed = true;
    watch.powerDirectory = pciDeviceDirectory(sysRoot_, address);
    watch.asleep = readAsleep(watch.powerDirectory);
    if (watch.asleep) asleepAddresses_.insert(address);
  }
}

bool GpuWakePolicy::canSleep(Watch& watch) {
  if (!watch.canSleep) watch.canSleep = readCanSleep(watch.powerDirectory, watch.cardPath);
  return *watch.canSleep;
}

// A GPU that can power down is left alone while nothing uses it: no client's
// engine counter moved over the last two snapshots (and, for one driven by
// NVIDIA's driver, no process has its device node open).
bool GpuWakePolicy::idle(Watch& watch) {
  if (!watch.usageQuiet || !canSleep(watch)) return false;
  return !(watch.nvidia && nvidiaInUse_);
}

bool GpuWakePolicy::needsLibrary(Watch& watch) {
  return !watch.asleep && (!canSleep(watch) || nvidiaInUse_);
}

bool GpuWakePolicy::mayRead(std::size_t gpu) const {
  return gpu >= decided_ || watches_[gpu].mayRead;
}

GpuWake GpuWakePolicy::state(std::size_t gpu) {
  if (gpu >= decided_) return GpuWake::Awake;
  Watch& watch = watches_[gpu];
  if (watch.asleep) return GpuWake::Asleep;
  if (!canSleep(watch)) return GpuWake::On;
  return watch.mayRead ? GpuWake::Awake : GpuWake::Idle;
}

GpuWake GpuWakePolicy::state(std::size_t gpu, const GpuRecord& record) {
  if (gpu < decided_) return state(gpu);
  Watch watch;
  place(watch, record);
  if (readAsleep(watch.powerDirectory)) return GpuWake::Asleep;
  return canSleep(watch) ? GpuWake::Awake : GpuWake::On;
}

const std::optional<std::string>& GpuWakePolicy::resolvedDevice(Watch& watch) {
  if (!watch.resolvedDevice) watch.resolvedDevice = resolvePath(watch.powerDirectory);
  return *watch.resolvedDevice;
}

bool GpuWakePolicy::mayReadDevice(const std::string& devicePath) {
  if (decided_ == 0 && unlisted_.empty()) return true;
  const std::optional<std::string> device = resolvePath(devicePath);
  if (!device) return true;
  for (std::size_t i = 0; i < decided_; ++i) {
    if (resolvedDevice(watches_[i]) == device) return watches_[i].mayRead;
  }
  for (Watch& watch : unlisted_) {
    if (resolvedDevice(watch) == device) return !watch.asleep;
  }
  return true;
}

std::function<bool(std::string_view)> GpuWakePolicy::asleepTest() const {
  if (asleepAddresses_.empty()) return {};
  return [this](std::string_view busId) { return asleepAddresses_.count(std::string(busId)) != 0; };
}

void GpuWakePolicy::walkClients(DrmClientTracker& clients) {
  if (walked_) return;
  walked_ = true;
  clients.walkProcessesIfDue(nvidiaUseMatters_);
}

void GpuWakePolicy::noteUsage(const std::vector<UsageDigest>& digests) {
  ++historyMoves_;
  if (watches_.size() < digests.size()) watches_.resize(digests.size());
  for (std::size_t i = 0; i < digests.size(); ++i) {
    Watch& watch = watches_[i];
    watch.usageQuiet = watch.usageDigest == digests[i].value();
    watch.usageDigest = digests[i].value();
  }
}

void GpuWakePolicy::gatherClientHistory(const std::vector<GpuRecord>& gpus,
                                        DrmClientTracker& clients) {
  walkClients(clients);
  std::vector<UsageDigest> digests(gpus.size());
  clients.readClients(gpus, [&](const DrmClientSample& client, std::size_t gpu) {
    UsageDigest& digest = digests[gpu];
    digest.addClient(client);
    forEachEngineSample(client, [&](const EngineSample& engine) { digest.addEngine(engine); });
  });
  noteUsage(digests);
}

}  // namespace vantrel
