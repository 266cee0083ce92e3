// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/file_buffer.h"
#include "util/record_writer.h"

namespace vantrel {

// One whole block device.
struct BlockDevice {
  std::string kernelName;
  std::string sysfsPath;
  // sysfsPath/dev and sysfsPath/stat, joined once at discovery.
  std::string devPath;
  std::string statPath;
};

// Whole block devices under class/block with an underlying hardware device:
// not loop, RAM-disk or compressed-RAM devices, not partitions, and not
// virtual devices such as device-mapper volumes (no device/uevent). Sorted by
// name, byte by byte.
std::vector<BlockDevice> discoverBlockDevices(const std::string& sysRoot);

// The sectors read and written columns of a block-device stat line. False
// when the line ends before the sectors written.
bool sectorCounters(std::string_view statLine, std::string_view& read, std::string_view& written);

// In a reader, a disk's stat file held open (a path through the disk's
// name), and its dev file's line, which does not change for the disk's life:
// read again only when the stat file is opened.
struct HeldDisk {
  HeldFile stat{ReadEnd::FirstShortRead, HeldShare::Kind, HeldPath::Device};
  std::string dev;
  bool devRead = false;
};

// The read buffers of the disk records, kept by the collector between
// snapshots, and the held files, in the order of the devices.
struct BlockDeviceFiles {
  FileBuffer dev;
  FileBuffer stat;
  std::vector<HeldDisk> held;
};

// One "disk" record per device whose counters can be read.
void writeDisks(RecordWriter& writer, const std::vector<BlockDevice>& devices,
                BlockDeviceFiles& files, const HeldRoot& sysRoot = {});

}  // namespace vantrel
