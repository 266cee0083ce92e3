// SPDX-License-Identifier: MIT
#pragma once

#include <array>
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

// The file-system types that keep data on a disk (or a disk image), the only
// ones listed besides "/"; memory, network, pseudo and overlay file systems
// are not. The fuzz reference and the protocol reference use this list.
inline constexpr std::array<std::string_view, 21> kAcceptedFileSystemTypes = {
    "ext2",  "ext3",  "ext4",   "xfs",   "btrfs",    "f2fs",    "bcachefs",
    "zfs",   "zfs3",  "nilfs2", "jfs",   "reiserfs", "reiser4", "vfat",
    "msdos", "exfat", "ntfs",   "ntfs3", "fuseblk",  "ufs",     "erofs"};

// The mount-table filters for entries other than "/".
bool isAcceptedType(std::string_view type);
bool isExcludedMountPoint(std::string_view mountPoint);
bool hasBindOption(std::string_view options);

// Whether candidate mounts the file system of the listed entry: the same
// mount point, the same statvfs identifier (not 0) or the same device (not
// empty).
bool sameFileSystem(const MountEntry& listed, const MountEntry& candidate);

// Another mount of a file system already listed.
bool isDuplicateMount(const std::vector<MountEntry>& listed, const MountEntry& candidate);

// The mounts kept so far, in the order they were kept, found again by mount
// point, identifier or device through flat hash tables of their positions,
// so that a new mount is checked against all of them at once and a mount
// table of many thousands of file systems stays linear. The root entry is
// checked as it is, since a later "/" line may still change its device.
class KeptMounts {
 public:
  // The root entry, first; ignored once any entry is kept.
  void keepRoot(MountEntry root);
  // The device of the root entry, when there is one.
  void setRootDevice(std::string_view device);
  // Appends entry unless it mounts a file system already kept; true when kept.
  bool keep(MountEntry entry);
  std::vector<MountEntry> take();

 private:
  struct Slot {
    std::uint32_t hash = 0;             // the high half of the key's hash
    std::uint32_t positionPlusOne = 0;  // 0: the slot is free
  };
  enum Key { kMountPoint, kDevice, kFsid, kKeys };

  static std::uint64_t hashOf(const MountEntry& entry, Key key);
  static bool sameKey(const MountEntry& a, const MountEntry& b, Key key);
  bool contains(Key key, std::uint64_t hash, const MountEntry& entry) const;
  void insert(Key key, std::uint64_t hash, std::uint32_t position);
  void grow();

  std::vector<MountEntry> entries_;
  bool hasRoot_ = false;
  std::size_t indexed_ = 0;       // entries in the tables: all but the root
  std::vector<Slot> tables_[kKeys];  // each a power of two in size, at most half full
};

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
