// SPDX-License-Identifier: MIT
#include "gpu/gpu_power.h"

#include <limits.h>
#include <stdlib.h>

#include "gpu/drm_nodes.h"
#include "util/files.h"
#include "util/text.h"

namespace vantrel {

// Tells from sysfs attributes whether a device sleeps now and whether it may, and builds or
// resolves the paths that lead to devices. An unreadable power attribute counts as a device that
// is awake and stays so.
bool isSuspendedStatus(std::string_view runtimeStatus) {
  const std::string_view status = trimView(runtimeStatus);
  return status == "suspended" || status == "suspending";
}

bool readAsleep(const std::string& deviceDirectory) {
  if (deviceDirectory.empty()) return false;
  auto status = readFirstLine(joinPath(deviceDirectory, "power/runtime_status"));
  return status && isSuspendedStatus(*status);
}

bool readCanSleep(const std::string& deviceDirectory, const std::string& cardDirectory) {
  if (deviceDirectory.empty()) return false;
  // An empty optional never equals "auto", so a missing control file also ends here.
  if (readFirstLine(joinPath(deviceDirectory, "power/control")) != "auto") return false;
  if (cardDirectory.empty()) return true;
  for (const std::string& entry : listDirectory(cardDirectory)) {
    if (!isConnectorEntry(entry)) continue;
    // A connector whose status cannot be read counts as having no display.
    if (readFirstLine(joinPath(joinPath(cardDirectory, entry), "status")) == "connected") {
      return false;
    }
  }
  return true;
}

std::optional<std::string> resolvePath(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath fails when a component of the path is missing, so a dangling link gives nothing.
  if (::realpath(path.c_str(), resolved) == nullptr || resolved[0] == '\0') return std::nullopt;
  return std::string(resolved);
}

std::string pciDeviceDirectory(const std::string& sysRoot, const std::string& address) {
  // The address must stay a single path component; "..", for one, would name the parent directory.
  if (address.empty() || address == "." || address == ".." ||
      address.find('/') != std::string::npos) {
    return {};
  }
  return joinPath(joinPath(sysRoot, "bus/pci/devices"), address);
}

}  // namespace vantrel
