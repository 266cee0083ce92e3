#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

// One GPU with its identity and its latest readings.
struct GpuRecord {
  std::string pciAddress;
  std::string vendorId;
  std::string vendorName;
  std::string driver;
  std::string productName;
  std::string cardPath;
  std::string devicePath;
  double busyPercent = -1.0;
  std::int64_t memoryUsedBytes = -1;
  std::int64_t memoryTotalBytes = -1;
  std::string memoryKind = "unknown";
  double frequencyMhz = -1.0;
};

}  // namespace vantrel
