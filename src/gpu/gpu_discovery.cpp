// SPDX-License-Identifier: MIT
#include "gpu/gpu_discovery.h"

#include <limits.h>
#include <stdlib.h>

#include <optional>

#include "gpu/gpu_vendors.h"
#include "util/files.h"
#include "util/text.h"

namespace vantrel {

namespace {

std::optional<std::string> resolvePath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr || resolved[0] == '\0') return std::nullopt;
  return std::string(resolved);
}

// The PCI address the device link points to, or the card's own name when the
// device is not on PCI (platform GPUs of ARM systems).
std::string deviceAddress(const std::string& devicePath, std::string_view cardName) {
  std::string candidate = lastPathComponent(resolvePath(devicePath).value_or(devicePath));
  if (candidate.find(':') == std::string::npos) candidate = cardName;
  return toLower(candidate);
}

bool isKnownAddress(const std::vector<GpuRecord>& gpus, std::string_view address) {
  for (const GpuRecord& gpu : gpus) {
    if (gpu.pciAddress == address) return true;
  }
  return false;
}

std::string driverName(const std::string& devicePath) {
  auto driver = resolvePath(joinPath(devicePath, "driver"));
  return driver ? lastPathComponent(*driver) : "unknown";
}

// The vendor, the driver and the product name the driver gives; the device
// ID when the driver gives no name, for the database to name it.
void identify(GpuRecord& gpu, std::string& deviceId) {
  gpu.vendorId = normalizeHexId(readFirstLine(joinPath(gpu.devicePath, "vendor")).value_or(""));
  gpu.vendorName = gpuVendor(gpu.vendorId).name;
  gpu.driver = driverName(gpu.devicePath);
  gpu.productName = readFirstLine(joinPath(gpu.devicePath, "product_name")).value_or("");
  if (gpu.productName.empty()) {
    deviceId = normalizeHexId(readFirstLine(joinPath(gpu.devicePath, "device")).value_or(""));
  }
}

// Names every GPU that has none from one pass over the database (which is
// not opened at all when every driver gave a name), then the vendor's
// fallback for those the database does not list.
void nameUnnamed(std::vector<GpuRecord>& gpus, const std::vector<std::string>& deviceIds,
                 const std::string& pciIdsPath) {
  std::vector<PciIdsQuery> queries;
  std::vector<std::size_t> unnamed;
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    if (!gpus[i].productName.empty()) continue;
    queries.push_back({gpus[i].vendorId, deviceIds[i]});
    unnamed.push_back(i);
  }
  if (queries.empty()) return;
  std::vector<std::string> names = lookupPciIdsNames(queries, pciIdsPath);
  for (std::size_t q = 0; q < unnamed.size(); ++q) {
    GpuRecord& gpu = gpus[unnamed[q]];
    gpu.productName = names[q].empty() ? fallbackProductName(gpu.vendorName) : std::move(names[q]);
  }
}

}  // namespace

bool isCardEntry(std::string_view name) {
  return startsWith(name, "card") && isAllDigits(name.substr(4));
}

GpuDiscovery discoverDrmGpus(const std::string& sysRoot, const std::string& procRoot,
                             const std::string& pciIdsPath) {
  GpuDiscovery found;
  std::vector<std::string> deviceIds;  // of each GPU without a product name
  const std::string drmClass = joinPath(sysRoot, "class/drm");
  for (const std::string& entry : listDirectory(drmClass)) {
    if (!isCardEntry(entry)) continue;
    GpuRecord gpu;
    gpu.cardPath = joinPath(drmClass, entry);
    gpu.devicePath = joinPath(gpu.cardPath, "device");
    if (!pathExists(gpu.devicePath)) continue;
    gpu.pciAddress = deviceAddress(gpu.devicePath, entry);
    if (isKnownAddress(found.gpus, gpu.pciAddress)) continue;
    identify(gpu, deviceIds.emplace_back());
    if (gpu.vendorId == nvidiaVendor().id) found.nvidiaPresent = true;
    found.gpus.push_back(std::move(gpu));
  }
  nameUnnamed(found.gpus, deviceIds, pciIdsPath);
  found.nvidiaDriverGpus = listDirectory(joinPath(procRoot, "driver/nvidia/gpus"));
  for (std::string& address : found.nvidiaDriverGpus) address = toLower(address);
  if (!found.nvidiaDriverGpus.empty()) found.nvidiaPresent = true;
  return found;
}

}  // namespace vantrel
