// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

#include "gpu/gpu_record.h"
#include "gpu/gpu_sysfs.h"

namespace vantrel {

// What the program knows of one GPU maker: its PCI vendor ID, the name that
// gpu records carry, and the reader of the busy, memory and clock files its
// driver publishes in sysfs (none when the driver publishes none of its own;
// the generic clock files are tried for every GPU after it). A new vendor is
// one row of the table and the file of its reader.
struct GpuVendor {
  std::string_view id;  // four lower-case hexadecimal digits
  std::string_view name;
  void (*readSysfs)(GpuRecord& gpu, GpuSysfsFiles& files);
};

// The entry of the vendor ID, or nothing for any other or an empty ID.
const GpuVendor* findGpuVendor(std::string_view vendorId);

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

// Found with NVIDIA's vendor ID, or read through its library.
bool isNvidiaGpu(const GpuRecord& gpu);

// The name of a GPU whose product name is known nowhere: "AMD GPU".
std::string fallbackProductName(std::string_view vendorName);

// Resets the readings, then fills busy, memory and clock from sysfs below the
// GPU's card and device directories with its vendor's reader and then the
// generic clock files; the first form opens, reads and closes each file.
void readSysfsMetrics(GpuRecord& gpu);
void readSysfsMetrics(GpuRecord& gpu, GpuSysfsFiles& files);

}  // namespace vantrel
