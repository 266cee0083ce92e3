// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
  bool readBusId(void* device, NvidiaDeviceSample& sample);
  void readDevice(void* device, NvidiaDeviceSample& sample);
  void unload();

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
