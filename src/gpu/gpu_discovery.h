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

// Whether a DRM class entry is a card ("card" and digits), not a connector or
// a render node.
bool isCardEntry(std::string_view name);

// The DRM cards below sysRoot, one per device, with vendor, driver and product
// name; an NVIDIA GPU is also noticed through the NVIDIA driver's proc entries.
GpuDiscovery discoverDrmGpus(const std::string& sysRoot, const std::string& procRoot,
                             const std::string& pciIdsPath = kPciIdsDatabasePath);

}  // namespace vantrel
