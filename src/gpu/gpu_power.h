// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// A discrete GPU that nothing uses is powered down by the kernel's runtime
// power management, and reading most of its driver's files (busy share,
// memory, clocks, hwmon) or calling NVIDIA's library wakes it again. The
// attributes read here are kept by the kernel itself and wake nothing.

// Whether a runtime_status text says the device is powered down: "suspended"
// or "suspending", blanks around it ignored.
bool isSuspendedStatus(std::string_view runtimeStatus);

// Whether the device in deviceDirectory is powered down now. A missing or
// unreadable status means it is awake.
bool readAsleep(const std::string& deviceDirectory);

// Whether the device may power down when nothing uses it: its runtime power
// management is on ("auto") and no connector of the card in cardDirectory
// (none when empty) has a display connected. Otherwise it stays awake
// whatever the program does.
bool readCanSleep(const std::string& deviceDirectory, const std::string& cardDirectory);

// The path with every link resolved (realpath), or nothing when it cannot
// be resolved: a card's "device" link and a hwmon's lead to the same device.
std::optional<std::string> resolvePath(const std::string& path);

// The directory of a PCI device by address below the sys root, for GPUs that
// have no DRM card (those only NVIDIA's library reports); empty when the
// address cannot name a directory entry.
std::string pciDeviceDirectory(const std::string& sysRoot, const std::string& address);

}  // namespace vantrel
