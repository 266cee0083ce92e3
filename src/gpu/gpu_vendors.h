// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

#include "gpu/gpu_record.h"

namespace vantrel {

// What the program knows of one GPU maker: its PCI vendor ID, the name that
// gpu records carry, and the reader of the busy, memory and clock files its
// driver publishes in sysfs (none when the driver publishes none of its own;
// the generic clock files are tried for every GPU after it).
struct GpuSysfsFiles;

struct GpuVendor {
  std::string_view id;  // four lower-case hexadecimal digits
  std::string_view name;
  void (*readSysfs)(GpuRecord& gpu, GpuSysfsFiles& files);
};

// The entry of the vendor ID, or the generic one (no ID, name "GPU", no
// reader) for any other or an empty ID.
const GpuVendor& gpuVendor(std::string_view vendorId);

// The maker of a GPU that is part of the system-on-chip (no PCI device, so no
// vendor ID), by its kernel driver: "Arm" for panfrost; the generic name
// "GPU" for any other driver.
std::string_view platformVendorName(std::string_view driver);

// NVIDIA GPUs are also found and read through NVIDIA's management library.
const GpuVendor& nvidiaVendor();
inline constexpr std::string_view kNvidiaDriver = "nvidia";

// The name of a GPU whose product name is known nowhere: "AMD GPU".
std::string fallbackProductName(std::string_view vendorName);

}  // namespace vantrel
