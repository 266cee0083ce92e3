// SPDX-License-Identifier: MIT
#include "gpu/gpu_vendors.h"

#include <array>

#include "gpu/gpu_amd.h"
#include "gpu/gpu_devfreq.h"
#include "gpu/gpu_intel.h"

namespace vantrel {

namespace {

constexpr std::size_t kNvidia = 2;
constexpr std::array<GpuVendor, 3> kVendors = {{
    {"8086", "Intel", readIntelSysfs},
    {"1002", "AMD", readAmdSysfs},
    {"10de", "NVIDIA", nullptr},  // the proprietary driver publishes no readings in sysfs
}};
constexpr GpuVendor kOtherVendor = {"", "GPU", nullptr};

// Tried after the vendor's reader for every GPU: the clock through the
// kernel's generic interfaces, when the vendor's files gave none.
constexpr auto kGenericReader = readDevfreqSysfs;

static_assert(kVendors[kNvidia].name == "NVIDIA");

struct PlatformVendor {
  std::string_view driver;
  std::string_view name;
};

// Keyed by the platform driver the card's device is bound to. The msm module
// binds its DRM device under the name of the display controller's driver on
// machines that have one (msm_dpu, msm_mdp) and under the GPU's own driver
// (adreno) where the GPU has no display; vc4 registers as vc4-drm.
constexpr std::array<PlatformVendor, 11> kPlatformVendors = {{
    {"msm", "Qualcomm"},
    {"adreno", "Qualcomm"},
    {"msm_dpu", "Qualcomm"},
    {"msm_mdp", "Qualcomm"},
    {"panfrost", "Arm"},
    {"panthor", "Arm"},
    {"lima", "Arm"},
    {"v3d", "Broadcom"},
    {"vc4-drm", "Broadcom"},
    {"asahi", "Apple"},
    {"etnaviv", "Vivante"},
}};

}  // namespace

const GpuVendor* findGpuVendor(std::string_view vendorId) {
  for (const GpuVendor& vendor : kVendors) {
    if (vendor.id == vendorId) return &vendor;
  }
  return nullptr;
}

const GpuVendor& gpuVendor(std::string_view vendorId) {
  const GpuVendor* vendor = findGpuVendor(vendorId);
  return vendor ? *vendor : kOtherVendor;
}

std::string_view platformVendorName(std::string_view driver) {
  for (const PlatformVendor& vendor : kPlatformVendors) {
    if (vendor.driver == driver) return vendor.name;
  }
  return kOtherVendor.name;
}

const GpuVendor& nvidiaVendor() {
  return kVendors[kNvidia];
}

bool isNvidiaGpu(const GpuRecord& gpu) {
  return gpu.vendorId == nvidiaVendor().id || gpu.driver == kNvidiaDriver;
}

std::string fallbackProductName(std::string_view vendorName) {
  std::string name(vendorName);
  name += " GPU";
  return name;
}

void readSysfsMetrics(GpuRecord& gpu) {
  GpuSysfsFiles files;
  readSysfsMetrics(gpu, files);
}

void readSysfsMetrics(GpuRecord& gpu, GpuSysfsFiles& files) {
  resetReadings(gpu);
  if (gpu.devicePath.empty()) return;
  if (auto readVendorFiles = gpuVendor(gpu.vendorId).readSysfs) readVendorFiles(gpu, files);
  kGenericReader(gpu, files);
}

}  // namespace vantrel
