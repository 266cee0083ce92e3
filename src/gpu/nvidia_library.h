// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gpu/nvidia_processes.h"

namespace vantrel {

struct NvidiaDeviceSample {
  std::string busId;  // normalised, lower case
  std::string name;   // field-safe
  double utilisationPercent = -1.0;
  std::uint64_t memoryUsedBytes = 0;
  std::uint64_t memoryTotalBytes = 0;
  double graphicsClockMhz = -1.0;
};

// Readings of NVIDIA GPUs from the management library, loaded on first use,
// or from a fixture file when one is configured (the library is then never loaded).
class NvidiaLibrary {
 public:
  // Whether the GPU of a bus ID is powered down: its queries are skipped.
  using AsleepTest = std::function<bool(std::string_view busId)>;

  explicit NvidiaLibrary(std::string fixturePath);
  ~NvidiaLibrary();  // shuts the library down and unloads it
  NvidiaLibrary(const NvidiaLibrary&) = delete;
  NvidiaLibrary& operator=(const NvidiaLibrary&) = delete;

  // Loads and initialises the library when it is not (a load or an
  // initialisation that failed is not tried again, and a library that failed
  // is unloaded at once), then reads every GPU; a GPU that is asleep gives
  // its bus ID only, without any query of its own.
  std::vector<NvidiaDeviceSample> queryNvidiaDevices(const AsleepTest& asleep = {});

  // Whether a process of that ID is there to be named (the check of a
  // running-process call's answer).
  using ProcessTest = std::function<bool(std::uint32_t pid)>;

  // The processes on every GPU that is not asleep, from the library loaded
  // as for queryNvidiaDevices (a fixture gives none): the running-process
  // calls of the newest form there is, and the utilisation samples since the
  // last sample time seen on that GPU. An answer one of whose processes is
  // not there (the entry size does not fit) is dropped.
  std::vector<NvidiaGpuProcesses> queryNvidiaProcesses(const AsleepTest& asleep,
                                                       const ProcessTest& processThere);

  // While initialised, the library holds its GPUs awake.
  bool initialised() const { return initialised_; }

  // Shuts an initialised library down and unloads it, so that its GPUs can
  // power down; the next query loads it again.
  void release();

 private:
  // The library's calls all return 0 on success; devices are opaque handles.
  using InitFn = int (*)();
  using ShutdownFn = int (*)();
  using GetCountFn = int (*)(unsigned int* count);
  using GetHandleByIndexFn = int (*)(unsigned int index, void** device);
  using GetPciInfoFn = int (*)(void* device, void* pciInfo);
  using GetNameFn = int (*)(void* device, char* name, unsigned int length);
  using GetUtilizationFn = int (*)(void* device, void* utilization);
  using GetMemoryInfoFn = int (*)(void* device, void* memory);
  using GetClockInfoFn = int (*)(void* device, int clockType, unsigned int* clockMhz);

  void loadLibrary();
  bool resolveEntryPoints();
  std::vector<NvidiaDeviceSample> queryLibrary(const AsleepTest& asleep);
  // Each device with a handle and a bus ID, in the library's order.
  void forEachDevice(const std::function<void(void* device, NvidiaDeviceSample& sample)>& visit);
  bool readBusId(void* device, NvidiaDeviceSample& sample);
  void readDevice(void* device, NvidiaDeviceSample& sample);
  void unload();
  void resolveProcessEntryPoints();
  std::vector<NvidiaRunningProcess> runningProcesses(void* device, bool graphics,
                                                     const ProcessTest& processThere);
  bool utilisationSamples(void* device, std::uint64_t lastSampleTime,
                          std::vector<NvidiaProcessSample>& samples, bool& withJpegAndOfa);
  bool migEnabled(void* device);

  // The per-process calls: each may be missing from the library.
  using RunningProcessesFn = int (*)(void* device, unsigned int* count, void* entries);
  using ProcessUtilizationFn = int (*)(void* device, void* samples, unsigned int* count,
                                       unsigned long long lastSeen);
  using ProcessesUtilizationInfoFn = int (*)(void* device, void* info);
  using MigModeFn = int (*)(void* device, unsigned int* current, unsigned int* pending);
  struct ProcessEntryPoints {
    RunningProcessesFn compute = nullptr;
    RunningProcessesFn graphics = nullptr;
    std::size_t stride = 0;
    ProcessUtilizationFn processUtilization = nullptr;
    ProcessesUtilizationInfoFn processesUtilizationInfo = nullptr;
    MigModeFn migMode = nullptr;
  };
  ProcessEntryPoints processCalls_;
  std::unordered_map<std::string, std::uint64_t> lastSampleTimes_;  // by bus ID
  std::vector<unsigned char> callBuffer_;

  std::string fixturePath_;
  void* libraryHandle_ = nullptr;
  bool loadAttempted_ = false;
  bool initialised_ = false;
  // The entry points are private to the implementation.
  InitFn init_ = nullptr;
  ShutdownFn shutdown_ = nullptr;
  GetCountFn getCount_ = nullptr;
  GetHandleByIndexFn getHandleByIndex_ = nullptr;
  GetPciInfoFn getPciInfo_ = nullptr;
  GetNameFn getName_ = nullptr;
  GetUtilizationFn getUtilization_ = nullptr;
  GetMemoryInfoFn getMemoryInfo_ = nullptr;
  GetClockInfoFn getClockInfo_ = nullptr;
  std::string fixtureBuffer_;
};

// Trimmed and lower-cased; the library's eight-digit PCI domain is cut to four
// (00000000:01:00.0 becomes 0000:01:00.0).
std::string normalizeBusId(std::string_view text);

// The text of a fixed-size buffer: up to its first zero byte, or the whole
// buffer when it holds none.
std::string_view boundedText(const char* buffer, std::size_t size);

// One GPU per line: bus ID, name, utilisation %, memory used, memory total
// (bytes) and graphics clock (MHz), separated by tabs.
std::vector<NvidiaDeviceSample> parseNvidiaFixture(std::string_view text);

}  // namespace vantrel
