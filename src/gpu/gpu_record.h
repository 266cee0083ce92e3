// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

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
  // The DRM class entries of its device (its cards and render nodes, such as
  // card0 and renderD128), the names of the /dev/dri nodes its clients open.
  std::vector<std::string> drmNodes;
  double busyPercent = -1.0;
  std::int64_t memoryUsedBytes = -1;
  std::int64_t memoryTotalBytes = -1;
  std::string memoryKind = "unknown";
  double frequencyMhz = -1.0;
};

// Byte counts arrive unsigned; a value beyond the signed range is clamped
// rather than written as a negative size.
inline std::int64_t toSignedBytes(std::uint64_t bytes) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(bytes, kMax));
}

}  // namespace vantrel
