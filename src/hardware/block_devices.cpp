// SPDX-License-Identifier: MIT
#include "hardware/block_devices.h"

#include <algorithm>

#include "util/files.h"
#include "util/text.h"

namespace vantrel {

namespace {

// The columns of a block-device stat file, counting from 0: reads completed,
// reads merged, sectors read, time reading, writes completed, writes merged,
// sectors written, then time writing, I/O in flight and more.
constexpr std::size_t kSectorsReadColumn = 2;
constexpr std::size_t kSectorsWrittenColumn = 6;

// Matches by prefix, so loop0, ram1 and zram0 are all dropped by name alone, before any file below
// them is looked up.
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
    // class/block lists partitions beside whole disks; the kernel gives only a partition's
    // directory a "partition" file.
    if (pathExists(joinPath(path, "partition"))) continue;
    if (!pathExists(joinPath(path, "device/uevent"))) continue;
    std::string dev = joinPath(path, "dev");
    std::string stat = joinPath(path, "stat");
    // The moves come last because path was joined from name, and dev and stat from path.
    devices.push_back(
        BlockDevice{std::move(name), std::move(path), std::move(dev), std::move(stat)});
  }
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(devices.begin(), devices.end(),
            [](const BlockDevice& a, const BlockDevice& b) { return a.kernelName < b.kernelName; });
  return devices;
}

// Both views point into statLine and live no longer than its text. On a short line read may
// already be set though the result is false, so callers use neither view then.
bool sectorCounters(std::string_view statLine, std::string_view& read, std::string_view& written) {
  std::size_t column = 0;
  bool complete = false;
  forEachWord(statLine, [&](std::string_view word) {
    if (column == kSectorsReadColumn) read = word;
    if (column == kSectorsWrittenColumn) {
      written = word;
      complete = true;
    }
    // Ends the walk once the seventh word is taken: column becomes 7, which is above 6, and the
    // remaining columns are not split.
    return ++column <= kSectorsWrittenColumn;
  });
  return complete;
}

void writeDisks(RecordWriter& writer, const std::vector<BlockDevice>& devices,
                BlockDeviceFiles& files, const HeldRoot& sysRoot) {
  // Held files are matched to disks by index, so devices must keep its order between calls.
  files.held.resize(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const BlockDevice& device = devices[i];
    HeldDisk& held = files.held[i];
    if (!files.stat.readFirstLine(sysRoot, device.statPath, held.stat)) continue;
    if (!held.stat.steady() || !held.devRead) {
      held.devRead = files.dev.readFirstLine(device.devPath);
      // Copied because the dev buffer is shared by all disks. After a failed read the field is
      // written empty, and devRead stays false so that the next snapshot tries again.
      held.dev.assign(held.devRead ? files.dev.text() : std::string_view());
    }
    const std::string_view dev = held.dev;
    std::string_view sectorsRead;
    std::string_view sectorsWritten;
    if (!sectorCounters(files.stat.text(), sectorsRead, sectorsWritten)) continue;
    writer.begin("disk")
        .text(dev)
        .text(device.kernelName)
        .text(sectorsRead)
        .text(sectorsWritten)
        .end();
  }
}

}  // namespace vantrel
