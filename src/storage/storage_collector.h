// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/source_paths.h"

namespace vantrel {

// One mounted file system as it is reported.
struct MountEntry {
  std::string mountPoint;
  std::string device;
  std::uint64_t totalBytes = 0;
  std::uint64_t usedBytes = 0;
  std::uint64_t availableBytes = 0;
  std::uint64_t fsid = 0;
};

// Fills the three sizes from block counts. Free and available counts above the
// total are clamped to it; a product beyond 64 bits is held at the largest
// 64-bit value instead of wrapping.
void setSizesFromBlocks(MountEntry& entry, std::uint64_t unit, std::uint64_t total,
                        std::uint64_t free, std::uint64_t available);

// A line of the statfs fixture: "[mount point] unit total free available".
// Nothing for a line that is too short or has no usable unit or total.
std::optional<MountEntry> parseFixtureLine(std::string_view line);

// The mount-table filters for entries other than "/".
bool isAcceptedType(std::string_view type);
bool isExcludedMountPoint(std::string_view mountPoint);
bool hasBindOption(std::string_view options);

// Another mount of a file system already listed: same mount point, statvfs
// identifier or device.
bool isDuplicateMount(const std::vector<MountEntry>& listed, const MountEntry& candidate);

// "/" first, then by mount point in byte order.
void sortMountEntries(std::vector<MountEntry>& entries);

// Mounted file systems that hold user data, with their sizes.
class StorageCollector {
 public:
  explicit StorageCollector(SourcePaths paths);
  void writeSnapshot(std::ostream& out);

 private:
  std::vector<MountEntry> mountsFromTable();
  std::vector<MountEntry> mountsFromFixture();

  SourcePaths paths_;
};

}  // namespace vantrel
