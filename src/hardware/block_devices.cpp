// SPDX-License-Identifier: MIT
#include "hardware/block_devices.h"

#include <algorithm>

#include "util/files.h"
#include "util/text.h"

namespace vantrel {

namespace {

bool isMemoryBacked(std::string_view name) {
  return startsWith(name, "loop") || startsWith(name, "ram") || startsWith(name, "zram");
}

}  // namespace

std::vector<BlockDevice> discoverBlockDevices(const std::string& sysRoot) {
  std::vector<BlockDevice> devices;
  const std::string blockDirectory = joinPath(sysRoot, "class/block");
  for (std::string& name : listDirectory(blockDirectory)) {
    if (isMemoryBacked(name)) continue;
    std::string path = joinPath(blockDirectory, name);
    if (pathExists(joinPath(path, "partition"))) continue;
    if (!pathExists(joinPath(path, "device/uevent"))) continue;
    std::string dev = joinPath(path, "dev");
    std::string stat = joinPath(path, "stat");
    devices.push_back(
        BlockDevice{std::move(name), std::move(path), std::move(dev), std::move(stat)});
  }
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(devices.begin(), devices.end(),
            [](const BlockDevice& a, const BlockDevice& b) { return a.kernelName < b.kernelName; });
  return devices;
}

bool sectorCounters(std::string_view statLine, std::string_view& read, std::string_view& written) {
  int index = 0;
  bool complete = false;
  forEachWord(statLine, [&](std::string_view word) {
    if (index == 2) read = word;
    if (index == 6) {
      written = word;
      complete = true;
    }
    return ++index < 7;
  });
  return complete;
}

void writeDisks(RecordWriter& writer, const SourcePaths&, const HardwareInventory& hardware) {
  HardwareScratch& scratch = hardware.scratch;
  for (const BlockDevice& device : hardware.blockDevices) {
    std::string_view dev;
    if (scratch.first.readFirstLine(device.devPath)) dev = scratch.first.text();
    if (!scratch.second.readFirstLine(device.statPath)) continue;
    std::string_view sectorsRead;
    std::string_view sectorsWritten;
    if (!sectorCounters(scratch.second.text(), sectorsRead, sectorsWritten)) continue;
    writer.begin("disk").text(fieldSafe(dev, scratch.field));
    writer.text(fieldSafe(device.kernelName, scratch.field))
        .text(sectorsRead)
        .text(sectorsWritten)
        .end();
  }
}

}  // namespace vantrel
