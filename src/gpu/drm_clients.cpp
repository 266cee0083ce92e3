// SPDX-License-Identifier: MIT
#include "gpu/drm_clients.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "gpu/drm_nodes.h"
#include "util/files.h"
#include "util/text.h"

namespace vantrel {

namespace {

constexpr std::size_t kLinkBufferBytes = 4096;

std::int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The index of each known GPU by address: a scan for a few, a hash index for
// many (a fixture can report very many NVIDIA GPUs).
class GpuAddresses {
 public:
  explicit GpuAddresses(const std::vector<GpuRecord>& gpus) : gpus_(gpus) {
    if (gpus.size() <= kScanLimit) return;
    for (std::size_t i = gpus.size(); i-- > 0;) indices_[gpus[i].pciAddress] = i;
  }

  std::optional<std::size_t> find(std::string_view address) const {
    if (gpus_.size() > kScanLimit) {
      auto found = indices_.find(address);
      if (found == indices_.end()) return std::nullopt;
      return found->second;
    }
    for (std::size_t i = 0; i < gpus_.size(); ++i) {
      if (gpus_[i].pciAddress == address) return i;
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kScanLimit = 16;
  const std::vector<GpuRecord>& gpus_;
  std::unordered_map<std::string_view, std::size_t> indices_;  // the first GPU of each address
};

// The GPU each DRM node name (card0, renderD128) belongs to, indexed on
// first use: only clients without a PCI device are looked up by node.
class GpuNodes {
 public:
  explicit GpuNodes(const std::vector<GpuRecord>& gpus) : gpus_(gpus) {
    for (const GpuRecord& gpu : gpus) any_ = any_ || !gpu.drmNodes.empty();
  }

  bool any() const { return any_; }

  std::optional<std::size_t> find(std::string_view node) {
    if (!indexed_) {
      indexed_ = true;
      for (std::size_t i = 0; i < gpus_.size(); ++i) {
        for (const std::string& name : gpus_[i].drmNodes) indices_.emplace(name, i);
      }
    }
    auto found = indices_.find(node);
    if (found == indices_.end()) return std::nullopt;
    return found->second;
  }

 private:
  const std::vector<GpuRecord>& gpus_;
  bool any_ = false;
  bool indexed_ = false;
  std::unordered_map<std::string_view, std::size_t> indices_;  // the first GPU of each node
};

// The DRM node a descriptor links to now ("renderD128" for /dev/dri/renderD128),
// or nothing when the link cannot be read or names no DRM node.
std::optional<std::string> linkedDrmNode(const std::string& linkPath) {
  char target[kLinkBufferBytes];
  const ssize_t length = ::readlink(linkPath.c_str(), target, sizeof target - 1);
  if (length <= 0) return std::nullopt;
  const std::string_view link(target, static_cast<std::size_t>(length));
  if (!startsWith(link, kDriDirectory)) return std::nullopt;
  return std::string(link.substr(kDriDirectory.size()));
}

// In ascending order of the fdinfo paths, each path once.
void sortByInfoPath(std::vector<ClientDescriptor>& descriptors) {
  auto byInfoPath = [](const ClientDescriptor& a, const ClientDescriptor& b) {
    return a.infoPath < b.infoPath;
  };
  auto sameInfoPath = [](const ClientDescriptor& a, const ClientDescriptor& b) {
    return a.infoPath == b.infoPath;
  };
  std::sort(descriptors.begin(), descriptors.end(), byInfoPath);
  descriptors.erase(std::unique(descriptors.begin(), descriptors.end(), sameInfoPath),
                    descriptors.end());
}

}  // namespace

std::int64_t clientScanDeadline(std::int64_t nowNs, std::uint64_t intervalMs) {
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kNsPerMs = 1'000'000;
  if (intervalMs > static_cast<std::uint64_t>(kLatest) / kNsPerMs) return kLatest;
  const auto intervalNs = static_cast<std::int64_t>(intervalMs * kNsPerMs);
  if (nowNs > kLatest - intervalNs) return kLatest;
  return nowNs + intervalNs;
}

std::optional<std::uint64_t> parseLastProcessId(std::string_view loadavgLine) {
  std::string_view last;
  int count = 0;
  forEachWord(loadavgLine, [&](std::string_view word) {
    last = word;
    return ++count < 5;
  });
  if (count < 5) return std::nullopt;
  return parseUnsigned(last, 10);
}

std::uint64_t backstopIntervalMs(std::uint64_t discoveryIntervalMs) {
  constexpr std::uint64_t kTimes = 10;
  constexpr std::uint64_t kLongest = std::numeric_limits<std::uint64_t>::max();
  return discoveryIntervalMs > kLongest / kTimes ? kLongest : discoveryIntervalMs * kTimes;
}

void keepHeldFiles(std::vector<ClientDescriptor>& cached, std::vector<ClientDescriptor>& found) {
  auto next = cached.begin();
  for (ClientDescriptor& descriptor : found) {
    while (next != cached.end() && next->infoPath < descriptor.infoPath) ++next;
    if (next == cached.end()) break;
    if (next->infoPath == descriptor.infoPath) descriptor.info = std::move(next->info);
  }
}

DrmClientTracker::DrmClientTracker(std::string procRoot, std::uint64_t discoveryIntervalMs)
    : procRoot_(std::move(procRoot)), discoveryIntervalMs_(discoveryIntervalMs) {}

DrmClientUsage DrmClientTracker::readDrmClients(const std::vector<GpuRecord>& gpus) {
  walkProcessesIfDue();
  DrmClientUsage usage;
  DrmMemoryTotals totals = readClients(gpus, [&](const DrmClientSample& client, std::size_t) {
    appendEngineRows(client, usage.rows);
  });
  usage.vramTotals = std::move(totals.vramTotals);
  usage.sharedTotals = std::move(totals.sharedTotals);
  return usage;
}

DrmMemoryTotals DrmClientTracker::readClients(const std::vector<GpuRecord>& gpus,
                                              const ClientVisitor& onClient,
                                              const DescriptorVisitor& onDescriptor) {
  DrmMemoryTotals totals;
  std::unordered_set<std::string> seenClients;
  const GpuAddresses knownGpus(gpus);
  GpuNodes gpuNodes(gpus);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < clientInfoPaths_.size(); ++i) {
    ClientDescriptor& cached = clientInfoPaths_[i];
    if (!cached.info.readInto(heldProcRoot_, cached.infoPath, fileBuffer_)) continue;
    DrmClientSample sample = parseDrmFdinfo(fileBuffer_);
    if (sample.clientId.empty()) continue;
    if (kept != i) clientInfoPaths_[kept] = std::move(clientInfoPaths_[i]);
    const ClientDescriptor& descriptor = clientInfoPaths_[kept];
    ++kept;

    std::optional<std::size_t> gpu;
    if (!sample.pciDevice.empty()) {
      gpu = knownGpus.find(sample.pciDevice);
    } else if (gpuNodes.any()) {
      // The descriptor is read again rather than trusted from the walk: its
      // number may have been closed and opened on another node since.
      if (auto node = linkedDrmNode(descriptor.linkPath)) gpu = gpuNodes.find(*node);
      if (gpu) sample.pciDevice = gpus[*gpu].pciAddress;
    }
    if (!gpu) continue;
    const bool first = seenClients.insert(sample.pciDevice + '\t' + sample.clientId).second;
    if (onDescriptor) onDescriptor(descriptor, *gpu, first);
    if (!first) continue;

    for (const DrmRegionReading& region : sample.resident) {
      auto& kind = isDeviceMemoryRegion(region.name) ? totals.vramTotals : totals.sharedTotals;
      kind[sample.pciDevice] += region.bytes;
    }
    onClient(sample, *gpu);
  }
  clientInfoPaths_.resize(kept);
  return totals;
}

void DrmClientTracker::watchDeviceNodes(std::string directory, std::string nvidiaDirectory) {
  watchDirectory_ = std::move(directory);
  nvidiaWatchDirectory_ = std::move(nvidiaDirectory);
}

void DrmClientTracker::walkProcessesIfDue(bool timed) {
  if (!walked_) {
    // Watched before the walk, so that no open between the two is missed.
    if (!watchDirectory_.empty()) nodeWatch_.start(watchDirectory_);
    if (!watchDirectory_.empty() && !nvidiaWatchDirectory_.empty())
      nvidiaWatch_.start(nvidiaWatchDirectory_, isNvidiaNodeEntry);
    walkAllProcesses();
    return;
  }
  const std::int64_t now = steadyNowNs();
  // Both queues are drained whatever the first says.
  const bool drmOpened = nodeWatch_.takeOpens();
  const bool opened = nvidiaWatch_.takeOpens() || drmOpened;
  // The NVIDIA nodes' use is seen at once while they are watched too.
  if ((timed && !nvidiaWatch_.complete()) || !nodeWatch_.complete()) {
    if (opened || now >= nextClientScan_) walkAllProcesses();
    return;
  }
  if (opened || now >= nextBackstop_) {
    walkAllProcesses();
    return;
  }
  if (now >= nextClientScan_) {
    walkNewProcesses();
    nextClientScan_ = clientScanDeadline(steadyNowNs(), discoveryIntervalMs_);
  }
  // An NVIDIA node closed since shows in its descriptor's link.
  if (timed) refreshNvidiaHolders();
}

void DrmClientTracker::refreshNvidiaHolders() {
  char target[kLinkBufferBytes];
  std::erase_if(nvidiaHolders_, [&](const NvidiaNodeHolder& holder) {
    const ssize_t length = ::readlink(holder.linkPath.c_str(), target, sizeof target - 1);
    return length <= 0 ||
           nvidiaNodeMinor(std::string_view(target, static_cast<std::size_t>(length))) !=
               holder.minor;
  });
  nvidiaDevicesInUse_ = !nvidiaHolders_.empty();
}

void DrmClientTracker::walkAllProcesses() {
  walkProcesses();
  walked_ = true;
  const std::int64_t now = steadyNowNs();
  nextClientScan_ = clientScanDeadline(now, discoveryIntervalMs_);
  nextBackstop_ = clientScanDeadline(now, backstopIntervalMs(discoveryIntervalMs_));
}

std::optional<std::uint64_t> DrmClientTracker::readLastProcessId() const {
  const std::optional<std::string> line = readFirstLine(joinPath(procRoot_, "loadavg"));
  if (!line) return std::nullopt;
  return parseLastProcessId(*line);
}

// The process entries of the proc root, but the program's own, sorted.
std::vector<std::string> DrmClientTracker::processEntries() const {
  const auto ownPid = static_cast<std::uint64_t>(::getpid());
  std::vector<std::string> entries = listDirectory(procRoot_);
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const std::string& entry) {
                                 return !isAllDigits(entry) || parseUnsigned(entry, 10) == ownPid;
                               }),
                entries.end());
  std::sort(entries.begin(), entries.end());
  return entries;
}

void DrmClientTracker::walkProcesses() {
  std::vector<ClientDescriptor> descriptors;
  std::vector<NvidiaNodeHolder> nvidiaHolders;
  ++walkCount_;
  // Noted before the listing: a process created while it runs moves it.
  lastProcessId_ = readLastProcessId();
  walkedProcesses_ = processEntries();
  for (const std::string& entry : walkedProcesses_) {
    collectClientDescriptors(entry, descriptors, nvidiaHolders);
  }
  nvidiaDevicesInUse_ = !nvidiaHolders.empty();
  nvidiaHolders_ = std::move(nvidiaHolders);
  sortByInfoPath(descriptors);
  keepHeldFiles(clientInfoPaths_, descriptors);
  clientInfoPaths_ = std::move(descriptors);
}

// Only the descriptors of processes that were not there at the last walk;
// the clients they hold join the cached ones. Listing the proc root is cheap
// next to reading every process's descriptors, and is not needed at all when
// the kernel has created no process since (its last process ID has not moved).
void DrmClientTracker::walkNewProcesses() {
  const std::optional<std::uint64_t> lastProcessId = readLastProcessId();
  if (lastProcessId && lastProcessId == lastProcessId_) return;
  lastProcessId_ = lastProcessId;
  ++walkCount_;
  std::vector<std::string> current = processEntries();
  std::vector<ClientDescriptor> descriptors;
  const std::size_t nvidiaHoldersBefore = nvidiaHolders_.size();
  for (const std::string& entry : current) {
    if (std::binary_search(walkedProcesses_.begin(), walkedProcesses_.end(), entry)) continue;
    collectClientDescriptors(entry, descriptors, nvidiaHolders_);
  }
  walkedProcesses_ = std::move(current);
  if (nvidiaHolders_.size() != nvidiaHoldersBefore) nvidiaDevicesInUse_ = true;
  if (descriptors.empty()) return;
  clientInfoPaths_.insert(clientInfoPaths_.end(), std::make_move_iterator(descriptors.begin()),
                          std::make_move_iterator(descriptors.end()));
  sortByInfoPath(clientInfoPaths_);
}

// Adds the fdinfo path and the link of every descriptor of the process that
// refers to a DRM device node and whose fdinfo file exists, and notes each
// descriptor of an NVIDIA device node (whose driver publishes no fdinfo usage).
void DrmClientTracker::collectClientDescriptors(const std::string& processEntry,
                                                std::vector<ClientDescriptor>& descriptors,
                                                std::vector<NvidiaNodeHolder>& nvidiaHolders) {
  const std::string processPath = joinPath(procRoot_, processEntry);
  DIR* fdDirectory = ::opendir(joinPath(processPath, "fd").c_str());
  if (!fdDirectory) return;
  char target[kLinkBufferBytes];
  while (const dirent* entry = ::readdir(fdDirectory)) {
    std::string_view name = entry->d_name;
    if (!isAllDigits(name)) continue;
    ssize_t length = ::readlinkat(::dirfd(fdDirectory), entry->d_name, target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(length));
    if (!startsWith(link, kDriDirectory)) {
      const std::optional<std::uint32_t> minor = nvidiaNodeMinor(link);
      const std::optional<std::uint64_t> pid = parseUnsigned(processEntry, 10);
      if (minor && pid && *pid <= std::numeric_limits<std::uint32_t>::max()) {
        nvidiaHolders.push_back({static_cast<std::uint32_t>(*pid), *minor,
                                 joinPath(joinPath(processPath, "fd"), name)});
      }
      continue;
    }
    std::string infoPath = joinPath(joinPath(processPath, "fdinfo"), name);
    struct stat info {};
    if (::stat(infoPath.c_str(), &info) != 0) continue;
    descriptors.push_back({std::move(infoPath), joinPath(joinPath(processPath, "fd"), name)});
  }
  ::closedir(fdDirectory);
}

}  // namespace vantrel
