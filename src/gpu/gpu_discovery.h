// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu_record.h"
#include "gpu/pci_ids.h"

namespace vantrel {

struct GpuDiscovery {
  std::vector<GpuRecord> gpus;  // in the order the DRM class lists its cards
  bool nvidiaPresent = false;
  // The NVIDIA driver's own list of its GPUs (PCI addresses, lower case),
  // which also holds those without a DRM card.
  std::vector<std::string> nvidiaDriverGpus;
};

// Whether a GPU's address is a card name rather than a PCI address: the GPU
// is part of the system-on-chip, a platform device.
bool isPlatformAddress(std::string_view address);

// The first entry of a device-tree compatible list (texts each ended by a
// zero byte: "arm,mali-bifrost" of "arm,mali-bifrost\0arm,mali-g52\0"),
// field-safe; empty when there is none.
std::string firstCompatibleEntry(std::string_view compatible);

// The DRM cards below sysRoot, one per device, with vendor, driver and product
// name; an NVIDIA GPU is also noticed through the NVIDIA driver's proc entries.
// A platform device's card counts only with a render node of its own: one
// without is a display controller or a boot framebuffer.
GpuDiscovery discoverDrmGpus(const std::string& sysRoot, const std::string& procRoot,
                             const std::string& pciIdsPath = kPciIdsDatabasePath);

}  // namespace vantrel
