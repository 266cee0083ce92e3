// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "gpu/drm_clients.h"
#include "gpu/drm_fdinfo.h"
#include "gpu/gpu_record.h"

namespace vantrel {

// What a GPU is at a snapshot, as far as reading it goes. Reading a GPU's
// files (busy share, memory, clocks, hwmon) or calling NVIDIA's library wakes
// a GPU the kernel powered down and resets its idle timer, so only the GPUs
// that are awake anyway are read.
enum class GpuWake {
  Asleep,  // the kernel powered it down: not read
  Idle,    // could power down, and nothing moved its engines over the last
           // two snapshots (nor, for NVIDIA's driver, holds its node): not read
  Awake,   // could power down, and is in use: read
  On,      // cannot power down (power control "on", or it drives a display): read
};

// FNV-1a over the client IDs, engine names and counter values of one GPU's
// clients in the order they are read, with a separator after each part: what
// tells at the next snapshot whether anything moved.
class UsageDigest {
 public:
  void addClient(const DrmClientSample& client) { add(client.clientId); }
  void addEngine(const EngineSample& engine) {
    add(engine.engine);
    add(engine.value);
  }
  std::uint64_t value() const { return hash_; }

 private:
  void add(std::string_view text) {
    for (char c : text) mix(static_cast<unsigned char>(c));
    mix(0xff);
  }
  void add(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int shift = 0; shift < 64; shift += 8) mix(static_cast<unsigned char>(bits >> shift));
  }
  void mix(unsigned char byte) {
    hash_ ^= byte;
    hash_ *= 0x100000001b3ull;
  }
  std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

// Which GPUs may be read at a snapshot and whether NVIDIA's library is
// needed, decided once per snapshot from the power attributes (which the
// kernel keeps itself and which wake nothing) and the DRM clients' history.
// The library is needed while an NVIDIA GPU is awake and either cannot power
// down or is in use by another process; NVIDIA GPUs nobody has listed yet
// (the library or the fixture reports them) are asked for as well.
//
// GPUs are named by their index in the collector's list; a GPU appended to
// the list during a snapshot (one only the library reports) is decided from
// the next snapshot on and counts as awake until then.
class GpuWakePolicy {
 public:
  // sysRoot holds the PCI device directories of GPUs without a card.
  explicit GpuWakePolicy(std::string sysRoot);

  // Decides for every GPU of gpus, and for every GPU NVIDIA's driver lists
  // (nvidiaDriverGpus, PCI addresses) that gpus does not hold, before any
  // GPU's own files are read. nvidiaWanted: NVIDIA's driver is present or its
  // fixture configured. When an NVIDIA GPU is awake and could power down,
  // whether a process holds an NVIDIA node decides; the processes are then
  // walked (when due) to see, and every walk of this snapshot is timed.
  void decide(const std::vector<GpuRecord>& gpus, const std::vector<std::string>& nvidiaDriverGpus,
              bool nvidiaWanted, DrmClientTracker& clients);

  // Whether the GPU's files may be read at this snapshot: it is awake or on.
  bool mayRead(std::size_t gpu) const;

  // The GPU's state at this snapshot.
  GpuWake state(std::size_t gpu);

  // The same for a GPU that may have been appended to the list during this
  // snapshot: one not decided yet is told by its power attributes as the
  // next snapshot will tell it, without a history.
  GpuWake state(std::size_t gpu, const GpuRecord& record);

  // Whether the device in devicePath (a directory below sys: a GPU's PCI or
  // platform device, say a hwmon's parent device) may be read now, by the
  // same rule as the GPU whose device it is; any device that is no known
  // GPU's may.
  bool mayReadDevice(const std::string& devicePath);

  bool libraryNeeded() const { return libraryNeeded_; }

  // For the library's query: whether the GPU of a bus ID is asleep; empty
  // when none is, so that no bus ID is looked up at all.
  std::function<bool(std::string_view busId)> asleepTest() const;

  // Walks the processes for DRM clients when the walk is due, at most once
  // per snapshot, timed as decide decided (DrmClientTracker::walkProcessesIfDue).
  void walkClients(DrmClientTracker& clients);

  // The digests of this snapshot's clients, one per GPU in list order: a
  // GPU whose digest did not change since the last snapshot is quiet.
  void noteUsage(const std::vector<UsageDigest>& digests);

  // How often the history has moved so far, by noteUsage or gatherClientHistory.
  std::uint64_t historyMoves() const { return historyMoves_; }

  // For a snapshot that does not read the clients itself: walks when due and
  // reads the clients of gpus only to note their usage. The history moves at
  // every call of this or noteUsage, whichever snapshot makes it.
  void gatherClientHistory(const std::vector<GpuRecord>& gpus, DrmClientTracker& clients);

 private:
  // What is known of one GPU's power state and use.
  struct Watch {
    bool placed = false;         // the directories below are set
    std::string powerDirectory;  // its device's, which holds the power attributes
    std::string cardPath;        // its card's, whose connectors may drive a display
    std::optional<std::optional<std::string>> resolvedDevice;  // looked up once
    bool nvidia = false;
    bool asleep = false;           // powered down at this snapshot
    std::optional<bool> canSleep;  // read once per snapshot, when it matters
    bool mayRead = true;
    // The engine counters of its DRM clients at the last snapshot that read them.
    std::optional<std::uint64_t> usageDigest;
    bool usageQuiet = false;  // the last two snapshots' digests are the same
  };

  void place(Watch& watch, const GpuRecord& gpu) const;
  bool canSleep(Watch& watch);
  bool idle(Watch& watch);
  bool needsLibrary(Watch& watch);
  void watchUnlisted(const std::vector<GpuRecord>& gpus,
                     const std::vector<std::string>& nvidiaDriverGpus);
  const std::optional<std::string>& resolvedDevice(Watch& watch);

  std::string sysRoot_;
  std::vector<Watch> watches_;   // one per GPU, in list order
  std::vector<Watch> unlisted_;  // NVIDIA driver GPUs the list does not hold yet
  std::size_t decided_ = 0;      // GPUs of the list decided at this snapshot
  std::unordered_set<std::string> asleepAddresses_;
  bool nvidiaUseMatters_ = false;
  bool nvidiaInUse_ = false;
  bool libraryNeeded_ = false;
  bool walked_ = false;
  std::uint64_t historyMoves_ = 0;
};

}  // namespace vantrel
