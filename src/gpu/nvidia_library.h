#pragma once

#include <cstdint>
#include <string>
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
  explicit NvidiaLibrary(std::string fixturePath);
  ~NvidiaLibrary();  // shuts the library down and unloads it
  NvidiaLibrary(const NvidiaLibrary&) = delete;
  NvidiaLibrary& operator=(const NvidiaLibrary&) = delete;

  std::vector<NvidiaDeviceSample> queryNvidiaDevices();

 private:
  std::string fixturePath_;
  void* libraryHandle_ = nullptr;
  bool loadAttempted_ = false;
  bool initialised_ = false;
  // The entry points are private to the implementation.
};

}  // namespace vantrel
