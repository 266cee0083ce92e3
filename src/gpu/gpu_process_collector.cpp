// SPDX-License-Identifier: MIT
#include "gpu/gpu_process_collector.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>
#include <utility>

#include "gpu/drm_nodes.h"
#include "gpu/gpu_vendors.h"
#include "gpu/wake_policy.h"
#include "processes/process_collector.h"
#include "util/files.h"
#include "util/record_writer.h"
#include "util/text.h"

namespace vantrel {

namespace {

std::string_view stateName(GpuWake state) {
  switch (state) {
    case GpuWake::Asleep:
      return "asleep";
    case GpuWake::Idle:
      return "idle";
    case GpuWake::Awake:
      return "awake";
    case GpuWake::On:
      break;
  }
  return "on";
}

// The process ID of a descriptor's fdinfo or fd path below the proc root.
std::optional<std::uint32_t> pidOfDescriptor(const std::string& procRoot, std::string_view path) {
  if (path.size() <= procRoot.size() + 1) return std::nullopt;
  path.remove_prefix(procRoot.size() + 1);
  const std::size_t slash = path.find('/');
  const std::optional<std::uint64_t> pid = parseUnsigned(path.substr(0, slash), 10);
  if (!pid || *pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

std::string processPath(const std::string& procRoot, std::uint32_t pid, std::string_view file) {
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, pid).ptr;
  return joinPath(joinPath(procRoot, std::string_view(digits, end - digits)), file);
}

// Whether the program may list the process's descriptors, as a walk does.
bool descriptorsListable(const std::string& procRoot, std::uint32_t pid) {
  DIR* directory = ::opendir(processPath(procRoot, pid, "fd").c_str());
  if (!directory) return false;
  ::closedir(directory);
  return true;
}

}  // namespace

GpuProcessCollector::GpuProcessCollector(GpuCollector& room) : room_(room) {}

void GpuProcessCollector::writeSnapshot(std::ostream& out) {
  if (!userNamesLoaded_) {
    userNamesLoaded_ = true;
    loadUserNames(room_.paths().passwdPath, userNames_);
  }
  ++generation_;
  const std::string& procRoot = room_.paths().procRoot;
  room_.decideSnapshot();
  GpuWakePolicy& wake = room_.wakePolicy();
  std::vector<GpuRecord>& gpus = room_.gpus();
  const auto asleep = wake.asleepTest();
  std::vector<NvidiaGpuProcesses> nvidiaGpus;
  if (wake.libraryNeeded()) {
    // The device query first, as in a gpus snapshot: it lists the GPUs only
    // the library knows, in the same order.
    room_.nvidia().read(gpus, asleep);
    nvidiaGpus = room_.nvidia().readProcesses(asleep, [&](std::uint32_t pid) {
      return ::access(processPath(procRoot, pid, "").c_str(), F_OK) == 0;
    });
  }

  RecordWriter writer(out);
  writer.schema("activity-gpu-processes");
  writer.sample(readUptime(procRoot));

  std::vector<GpuUse> uses(gpus.size());
  if (!gpus.empty()) readDrmClients(uses);
  addNvidiaHolders(uses);
  for (const NvidiaGpuProcesses& nvidiaGpu : nvidiaGpus) {
    for (std::size_t i = 0; i < gpus.size(); ++i) {
      if (gpus[i].pciAddress != nvidiaGpu.busId) continue;
      for (const NvidiaGpuProcess& process : nvidiaGpu.processes) {
        // A process the library has a sample of but that neither holds the
        // GPU's node nor runs on it is none of its processes.
        auto found = uses[i].find(process.pid);
        if (!process.running && found == uses[i].end()) continue;
        if (found == uses[i].end() && !descriptorsListable(procRoot, process.pid)) continue;
        uses[i][process.pid].nvidia = &process;
      }
      break;
    }
  }

  for (std::size_t i = 0; i < gpus.size(); ++i) {
    const std::string_view address = trimView(gpus[i].pciAddress);
    const GpuWake state = wake.state(i, gpus[i]);
    writer.begin("gpu-state").text(address).text(stateName(state)).end();
    for (auto& [pid, use] : uses[i]) {
      const ProcessInfo* info = processInfo(pid);
      if (!info) continue;
      writer.begin("gpu-process")
          .text(address)
          .number(pid)
          .number(info->startTime)
          .text(info->user)
          .text(info->command)
          .number(use.holders)
          .end();
      std::sort(use.engines.begin(), use.engines.end(), [](const EngineUse& a, const EngineUse& b) {
        return a.client != b.client ? a.client < b.client : a.engine < b.engine;
      });
      for (const EngineUse& engine : use.engines) {
        writer.begin("gpu-process-engine")
            .text(address)
            .number(pid)
            .text(engine.client)
            .text(engine.engine)
            .rounded(engine.value)
            .rounded(engine.totalCycles)
            .rounded(engine.capacity)
            .text(engine.kind)
            .end();
      }
      if (use.nvidia && use.nvidia->hasUsage) {
        const NvidiaProcessSample& usage = use.nvidia->usage;
        writer.begin("gpu-process-usage")
            .text(address)
            .number(pid)
            .signedNumber(usage.sm)
            .signedNumber(usage.memory)
            .signedNumber(usage.encoder)
            .signedNumber(usage.decoder)
            .signedNumber(usage.jpeg)
            .signedNumber(usage.ofa)
            .signedNumber(use.nvidia->sampleTime)
            .end();
      }
      if (use.drmClient) {
        writer.begin("gpu-process-memory")
            .text(address)
            .number(pid)
            .text("drm")
            .rounded(use.vram)
            .rounded(use.shared)
            .end();
      }
      if (use.nvidia && use.nvidia->running) {
        writer.begin("gpu-process-memory")
            .text(address)
            .number(pid)
            .text("nvidia")
            .signedNumber(use.nvidia->usedMemoryBytes)
            .signedNumber(-1)
            .end();
      }
    }
  }
  if (!wake.libraryNeeded()) room_.nvidia().release();

  // Processes no GPU named for a while are forgotten.
  for (auto item = processes_.begin(); item != processes_.end();) {
    item = item->second.generation + kUserRereadSnapshots < generation_ ? processes_.erase(item)
                                                                        : std::next(item);
  }
}

// The clients as the gpus snapshot reads them, each given to the process
// whose descriptor comes first; every descriptor counts as a holder. The
// engine counters go into the wake policy's history as well.
void GpuProcessCollector::readDrmClients(std::vector<GpuUse>& uses) {
  GpuWakePolicy& wake = room_.wakePolicy();
  DrmClientTracker& clients = room_.drmClients();
  const std::vector<GpuRecord>& gpus = room_.gpus();
  const std::string& procRoot = room_.paths().procRoot;
  wake.walkClients(clients);
  std::vector<UsageDigest> digests(gpus.size());
  ProcessUse* owner = nullptr;
  clients.readClients(
      gpus,
      [&](const DrmClientSample& client, std::size_t gpu) {
        UsageDigest& digest = digests[gpu];
        digest.addClient(client);
        forEachEngineSample(client, [&](const EngineSample& engine) {
          digest.addEngine(engine);
          if (!owner) return;
          owner->engines.push_back({client.clientId, std::string(engine.engine), engine.value,
                                    engine.totalCycles, engine.capacity, std::string(engine.kind)});
        });
        if (!owner) return;
        owner->drmClient = true;
        for (const DrmRegionReading& region : client.resident) {
          (isDeviceMemoryRegion(region.name) ? owner->vram : owner->shared) += region.bytes;
        }
      },
      [&](const ClientDescriptor& descriptor, std::size_t gpu, bool) {
        owner = nullptr;
        const std::optional<std::uint32_t> pid = pidOfDescriptor(procRoot, descriptor.infoPath);
        if (!pid) return;
        owner = &uses[gpu][*pid];
        ++owner->holders;
      });
  wake.noteUsage(digests);
}

// The walks' descriptors of NVIDIA nodes that still name them.
void GpuProcessCollector::addNvidiaHolders(std::vector<GpuUse>& uses) {
  DrmClientTracker& clients = room_.drmClients();
  if (clients.nvidiaHolders().empty()) return;
  clients.refreshNvidiaHolders();
  std::unordered_map<std::uint32_t, std::size_t> gpuOfMinor;
  const std::vector<GpuRecord>& gpus = room_.gpus();
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    if (!isNvidiaGpu(gpus[i])) continue;
    if (std::optional<std::uint32_t> minor = nvidiaMinor(gpus[i])) gpuOfMinor.emplace(*minor, i);
  }
  for (const NvidiaNodeHolder& holder : clients.nvidiaHolders()) {
    auto gpu = gpuOfMinor.find(holder.minor);
    if (gpu != gpuOfMinor.end()) ++uses[gpu->second][holder.pid].holders;
  }
}

// The minor number of the GPU's node, from the driver's information file,
// read until it gives one.
std::optional<std::uint32_t> GpuProcessCollector::nvidiaMinor(const GpuRecord& gpu) {
  auto known = nvidiaMinors_.find(gpu.pciAddress);
  if (known != nvidiaMinors_.end()) return known->second;
  const std::string path =
      joinPath(joinPath(joinPath(room_.paths().procRoot, "driver/nvidia/gpus"), gpu.pciAddress),
               "information");
  if (!readFileInto(path, buffer_)) return std::nullopt;
  std::optional<std::uint32_t> minor = parseNvidiaDeviceMinor(buffer_);
  if (minor) nvidiaMinors_.emplace(gpu.pciAddress, *minor);
  return minor;
}

// A process is read when it is new, when the processes have been walked
// since it was read (its ID may name another process now), and once in
// kUserRereadSnapshots snapshots by its ID's turn, as the processes snapshot
// reads users again; nothing when it cannot be read or is no process the
// processes snapshot lists.
const GpuProcessCollector::ProcessInfo* GpuProcessCollector::processInfo(std::uint32_t pid) {
  const std::uint64_t walks = room_.drmClients().walkCount();
  auto found = processes_.find(pid);
  const bool turn = (generation_ + pid) % kUserRereadSnapshots == 0;
  if (found != processes_.end() && found->second.walk == walks && !turn) {
    found->second.generation = generation_;
    return &found->second;
  }
  ProcessInfo info;
  if (found != processes_.end()) info = found->second;
  const bool known = found != processes_.end();
  if (!readProcessInfo(pid, info, !known || turn)) {
    if (known) processes_.erase(found);
    return nullptr;
  }
  info.walk = walks;
  info.generation = generation_;
  ProcessInfo& kept = processes_[pid];
  kept = std::move(info);
  return &kept;
}

// The start time and command of the stat file, and the user of the status
// file when readUser or the start time moved (another process has the ID).
bool GpuProcessCollector::readProcessInfo(std::uint32_t pid, ProcessInfo& info, bool readUser) {
  const std::string& procRoot = room_.paths().procRoot;
  if (!readFileInto(processPath(procRoot, pid, "stat"), buffer_)) return false;
  const std::optional<ProcessStat> stat = parseProcessStat(buffer_, pid);
  if (!stat || !isReportedProcess(*stat)) return false;
  if (stat->startTime != info.startTime) readUser = true;
  info.startTime = stat->startTime;
  info.command.assign(trimView(stat->command));
  if (!readUser) return true;
  if (!readFileInto(processPath(procRoot, pid, "status"), buffer_)) return false;
  const std::optional<std::uint32_t> uid = parseStatusUid(buffer_);
  if (!uid) return false;
  assignUserName(info.user, userNames_, *uid);
  return true;
}

}  // namespace vantrel
