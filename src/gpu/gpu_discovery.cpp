// SPDX-License-Identifier: MIT
#include "gpu/gpu_discovery.h"

#include <optional>

#include "gpu/drm_nodes.h"
#include "gpu/gpu_power.h"
#include "gpu/gpu_vendors.h"
#include "util/files.h"
#include "util/text.h"

namespace vantrel {

namespace {

// A device-tree compatible list is a few short names; only the first is kept.
constexpr std::size_t kCompatibleReadBytes = 4096;

// A card or render node of the DRM class and the device its "device" link
// resolves to, when it does.
struct DrmNode {
  std::string name;
  std::optional<std::string> device;
};

std::vector<DrmNode> listDrmNodes(const std::string& drmClass) {
  std::vector<DrmNode> nodes;
  for (std::string& entry : listDirectory(drmClass)) {
    if (!isCardEntry(entry) && !isRenderNodeEntry(entry)) continue;
    std::optional<std::string> device = resolvePath(joinPath(joinPath(drmClass, entry), "device"));
    nodes.push_back({std::move(entry), std::move(device)});
  }
  return nodes;
}

bool hasRenderNode(const std::vector<DrmNode>& nodes, const std::string& device) {
  for (const DrmNode& node : nodes) {
    if (isRenderNodeEntry(node.name) && node.device == device) return true;
  }
  return false;
}

// The PCI address the device link points to, or the card's own name when the
// device is not on PCI (platform GPUs of ARM systems).
std::string deviceAddress(const DrmNode& card, const std::string& devicePath) {
  std::string candidate = lastPathComponent(card.device.value_or(devicePath));
  if (candidate.find(':') == std::string::npos) candidate = card.name;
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
// ID when the driver gives no name, for the database to name it. The vendor
// file tells the maker; a platform device has none (or one that names no
// known vendor), and then its driver does. A card without a PCI address can
// still have a vendor file: a flattened copy of sysfs, some virtual machines.
void identify(GpuRecord& gpu, std::string& deviceId) {
  gpu.vendorId = normalizeHexId(readFirstLine(joinPath(gpu.devicePath, "vendor")).value_or(""));
  gpu.driver = driverName(gpu.devicePath);
  const GpuVendor* vendor = findGpuVendor(gpu.vendorId);
  gpu.vendorName = !vendor && isPlatformAddress(gpu.pciAddress) ? platformVendorName(gpu.driver)
                                                                : gpuVendor(gpu.vendorId).name;
  gpu.productName = readFirstLine(joinPath(gpu.devicePath, "product_name")).value_or("");
  if (gpu.productName.empty()) {
    deviceId = normalizeHexId(readFirstLine(joinPath(gpu.devicePath, "device")).value_or(""));
  }
}

// The name in the device tree of a platform device ("arm,mali-bifrost"), read
// up to the end of its first entry.
std::string readCompatibleName(const std::string& devicePath) {
  std::string chunk(kCompatibleReadBytes, '\0');
  std::string list;
  readFileChunks(joinPath(devicePath, "of_node/compatible"), chunk, [&](std::string_view piece) {
    list.append(piece.substr(0, kCompatibleReadBytes - list.size()));
    return list.find('\0') == std::string::npos && list.size() < kCompatibleReadBytes;
  });
  return firstCompatibleEntry(list);
}

// The name of a GPU that neither its driver nor the database names: a
// platform device's device-tree name, else the vendor's fallback.
std::string unlistedName(const GpuRecord& gpu) {
  if (isPlatformAddress(gpu.pciAddress)) {
    std::string name = readCompatibleName(gpu.devicePath);
    if (!name.empty()) return name;
  }
  return fallbackProductName(gpu.vendorName);
}

// Names every GPU that has none from one pass over the database (which is
// not opened at all when every driver gave a name), then by unlistedName for
// those the database does not list.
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
    gpu.productName = names[q].empty() ? unlistedName(gpu) : std::move(names[q]);
  }
}

// Gives each GPU the names of the cards and render nodes of its device; a
// node belongs to the first GPU of its device.
void assignNodes(std::vector<GpuRecord>& gpus,
                 const std::vector<std::optional<std::string>>& devices,
                 const std::vector<DrmNode>& nodes) {
  for (const DrmNode& node : nodes) {
    if (!node.device) continue;
    for (std::size_t i = 0; i < gpus.size(); ++i) {
      if (devices[i] != node.device) continue;
      gpus[i].drmNodes.push_back(node.name);
      break;
    }
  }
}

}  // namespace

bool isPlatformAddress(std::string_view address) {
  return address.find(':') == std::string_view::npos;
}

std::string firstCompatibleEntry(std::string_view compatible) {
  return sanitizeField(compatible.substr(0, compatible.find('\0')));
}

GpuDiscovery discoverDrmGpus(const std::string& sysRoot, const std::string& procRoot,
                             const std::string& pciIdsPath) {
  GpuDiscovery found;
  std::vector<std::string> deviceIds;               // of each GPU without a product name
  std::vector<std::optional<std::string>> devices;  // the resolved device of each GPU
  const std::string drmClass = joinPath(sysRoot, "class/drm");
  const std::vector<DrmNode> nodes = listDrmNodes(drmClass);
  for (const DrmNode& card : nodes) {
    if (!isCardEntry(card.name)) continue;
    GpuRecord gpu;
    gpu.cardPath = joinPath(drmClass, card.name);
    gpu.devicePath = joinPath(gpu.cardPath, "device");
    if (!pathExists(gpu.devicePath)) continue;
    gpu.pciAddress = deviceAddress(card, gpu.devicePath);
    if (isPlatformAddress(gpu.pciAddress) && !(card.device && hasRenderNode(nodes, *card.device)))
      continue;
    if (isKnownAddress(found.gpus, gpu.pciAddress)) continue;
    identify(gpu, deviceIds.emplace_back());
    if (gpu.vendorId == nvidiaVendor().id) found.nvidiaPresent = true;
    found.gpus.push_back(std::move(gpu));
    devices.push_back(card.device);
  }
  nameUnnamed(found.gpus, deviceIds, pciIdsPath);
  assignNodes(found.gpus, devices, nodes);
  found.nvidiaDriverGpus = listDirectory(joinPath(procRoot, "driver/nvidia/gpus"));
  for (std::string& address : found.nvidiaDriverGpus) address = toLower(address);
  if (!found.nvidiaDriverGpus.empty()) found.nvidiaPresent = true;
  return found;
}

}  // namespace vantrel
