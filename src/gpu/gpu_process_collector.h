// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/gpu_collector.h"
#include "processes/process_parsers.h"

namespace vantrel {

// The gpu-processes snapshot: for each GPU its wake state, then the
// processes that hold its device nodes or that NVIDIA's library lists as
// running on it, with their share of its DRM clients' engines and memory and
// the library's per-process readings. It shares the gpus snapshot's room:
// the same GPUs, wake policy, walks of the processes and library, read by
// the same rules, so that neither snapshot walks or wakes more for the other.
class GpuProcessCollector {
 public:
  explicit GpuProcessCollector(GpuCollector& room);
  void writeSnapshot(std::ostream& out);

 private:
  // One engine row of a client, kept until its process is written.
  struct EngineUse {
    std::string client;
    std::string engine;
    double value = 0;
    double totalCycles = -1;
    double capacity = 1;
    std::string kind;
  };
  // What one process does on one GPU at this snapshot.
  struct ProcessUse {
    std::uint32_t holders = 0;
    bool drmClient = false;  // a client of the GPU is its
    std::vector<EngineUse> engines;
    double vram = 0;
    double shared = 0;
    const NvidiaGpuProcess* nvidia = nullptr;
  };
  using GpuUse = std::map<std::uint32_t, ProcessUse>;  // by pid

  // What the processes snapshot says of a process, kept between snapshots.
  struct ProcessInfo {
    std::uint64_t startTime = 0;
    std::string user;
    std::string command;
    std::uint64_t walk = 0;        // the walk count when read
    std::uint64_t generation = 0;  // the snapshot that last named it
  };

  void readDrmClients(std::vector<GpuUse>& uses);
  void addNvidiaHolders(std::vector<GpuUse>& uses);
  std::optional<std::uint32_t> nvidiaMinor(const GpuRecord& gpu);
  const ProcessInfo* processInfo(std::uint32_t pid);
  bool readProcessInfo(std::uint32_t pid, ProcessInfo& info, bool readUser);

  GpuCollector& room_;
  bool userNamesLoaded_ = false;
  UserNameTable userNames_;
  std::unordered_map<std::uint32_t, ProcessInfo> processes_;
  std::unordered_map<std::string, std::uint32_t> nvidiaMinors_;  // by PCI address, once read
  std::uint64_t generation_ = 0;
  std::string buffer_;
};

}  // namespace vantrel
