// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hardware/hardware_inventory.h"

namespace vantrel {

// Whole block devices under class/block with an underlying hardware device:
// not loop, RAM-disk or compressed-RAM devices, not partitions, and not
// virtual devices such as device-mapper volumes (no device/uevent). Sorted by
// name, byte by byte.
std::vector<BlockDevice> discoverBlockDevices(const std::string& sysRoot);

// Words 3 and 7 (counting from 1) of a block-device stat line: sectors read
// and written. False when the line has fewer than 7 words.
bool sectorCounters(std::string_view statLine, std::string_view& read, std::string_view& written);

}  // namespace vantrel
