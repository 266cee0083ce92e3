// SPDX-License-Identifier: MIT
#include "gpu/gpu_vendors.h"

#include <array>

#include "gpu/gpu_sysfs.h"

namespace vantrel {

namespace {

constexpr std::size_t kNvidia = 2;
constexpr std::array<GpuVendor, 3> kVendors = {{
    {"8086", "Intel", readIntelSysfs},
    {"1002", "AMD", readAmdSysfs},
    {"10de", "NVIDIA", nullptr},  // the proprietary driver publishes no readings in sysfs
}};
constexpr GpuVendor kOtherVendor = {"", "GPU", nullptr};

static_assert(kVendors[kNvidia].name == "NVIDIA");

}  // namespace

const GpuVendor& gpuVendor(std::string_view vendorId) {
  for (const GpuVendor& vendor : kVendors) {
    if (vendor.id == vendorId) return vendor;
  }
  return kOtherVendor;
}

const GpuVendor& nvidiaVendor() {
  return kVendors[kNvidia];
}

std::string fallbackProductName(std::string_view vendorName) {
  std::string name(vendorName);
  name += " GPU";
  return name;
}

}  // namespace vantrel
