// SPDX-License-Identifier: MIT
#include "storage/storage_collector.h"

#include <mntent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "util/files.h"
#include "util/record_writer.h"
#include "util/text.h"

namespace vantrel {

namespace {

// Mount lines can be long (an escaped character takes four bytes, overlay
// options list many directories); the C library cuts a longer line at the
// buffer's end and skips the rest of it, so the next line still parses.
constexpr int kMountLineBytes = 64 * 1024;

std::uint64_t bytesOf(std::uint64_t blocks, std::uint64_t unit) {
  if (unit != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / unit)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * unit;
}

// statvfs of path, reported under mountPoint; nothing when the call fails or
// reports no unit or no blocks.
std::optional<MountEntry> measure(const char* path, std::string_view mountPoint) {
  struct statvfs info {};
  if (::statvfs(path, &info) != 0) return std::nullopt;
  const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  if (unit == 0 || info.f_blocks == 0) return std::nullopt;
  MountEntry entry;
  entry.mountPoint = mountPoint;
  setSizesFromBlocks(entry, unit, info.f_blocks, info.f_bfree, info.f_bavail);
  entry.fsid = info.f_fsid;
  return entry;
}

// The mount table as a stream, or nullptr. Only a regular file is read: opening
// a FIFO without a writer would block, and a device such as /dev/zero never
// ends. The open does not wait, and the type is checked on what was opened.
FILE* openMountTable(const std::string& path) {
  const int fd = openForReading(path);
  if (fd < 0) return nullptr;
  struct stat info {};
  FILE* table = nullptr;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) table = ::fdopen(fd, "r");
  if (table == nullptr) ::close(fd);
  return table;
}

std::uint64_t countOrZero(std::string_view word) {
  return parseUnsigned(word, 10).value_or(0);
}

void writeEntries(RecordWriter& writer, std::vector<MountEntry>& entries) {
  sortMountEntries(entries);
  for (const MountEntry& entry : entries) {
    // Mount points are compared and sorted as read; only the record leaves
    // out the blanks around them.
    writer.begin("storage")
        .text(trimView(entry.mountPoint))
        .number(entry.totalBytes)
        .number(entry.usedBytes)
        .number(entry.availableBytes)
        .end();
  }
}

}  // namespace

void setSizesFromBlocks(MountEntry& entry, std::uint64_t unit, std::uint64_t total,
                        std::uint64_t free, std::uint64_t available) {
  entry.totalBytes = bytesOf(total, unit);
  entry.usedBytes = bytesOf(total - std::min(free, total), unit);
  entry.availableBytes = bytesOf(std::min(available, total), unit);
}

std::optional<MountEntry> parseFixtureLine(std::string_view line) {
  const std::vector<std::string_view> words = splitWhitespaceViews(line);
  if (words.size() < 4) return std::nullopt;
  MountEntry entry;
  std::size_t first = 0;
  if (words.size() == 4) {
    entry.mountPoint = "/";
  } else {
    entry.mountPoint = std::string(words[0]);
    first = 1;
  }
  const std::optional<std::uint64_t> unit = parseUnsigned(words[first], 10);
  const std::uint64_t total = countOrZero(words[first + 1]);
  if (!unit || *unit == 0 || total == 0) return std::nullopt;
  setSizesFromBlocks(entry, *unit, total, countOrZero(words[first + 2]),
                     countOrZero(words[first + 3]));
  return entry;
}

bool isAcceptedType(std::string_view type) {
  return std::find(kAcceptedFileSystemTypes.begin(), kAcceptedFileSystemTypes.end(), type) !=
         kAcceptedFileSystemTypes.end();
}

bool isExcludedMountPoint(std::string_view mountPoint) {
  for (std::string_view exact : {"/boot", "/boot/efi", "/boot/EFI", "/efi", "/snap", "/run"}) {
    if (mountPoint == exact) return true;
  }
  if (startsWith(mountPoint, "/snap/")) return true;
  if (startsWith(mountPoint, "/run/") && !startsWith(mountPoint, "/run/media/")) return true;
  // Plain prefixes: /devdata and /system go as well.
  return startsWith(mountPoint, "/proc") || startsWith(mountPoint, "/sys") ||
         startsWith(mountPoint, "/dev");
}

bool hasBindOption(std::string_view options) {
  while (true) {
    const std::size_t comma = options.find(',');
    if (options.substr(0, comma) == "bind") return true;
    if (comma == std::string_view::npos) return false;
    options.remove_prefix(comma + 1);
  }
}

bool sameFileSystem(const MountEntry& listed, const MountEntry& candidate) {
  return listed.mountPoint == candidate.mountPoint ||
         (listed.fsid != 0 && listed.fsid == candidate.fsid) ||
         (!listed.device.empty() && listed.device == candidate.device);
}

bool isDuplicateMount(const std::vector<MountEntry>& listed, const MountEntry& candidate) {
  return std::any_of(listed.begin(), listed.end(),
                     [&](const MountEntry& entry) { return sameFileSystem(entry, candidate); });
}

void KeptMounts::keepRoot(MountEntry root) {
  if (!entries_.empty()) return;  // the tables hold positions: the root comes first or not at all
  entries_.push_back(std::move(root));
  hasRoot_ = true;
}

void KeptMounts::setRootDevice(std::string_view device) {
  if (hasRoot_) entries_.front().device = device;
}

namespace {

// Every bit of the value reaches every bit of the result, the low bits that
// place a slot among them.
std::uint64_t mixBits(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// Eight bytes at a time: mount points run to dozens of bytes.
std::uint64_t hashText(std::string_view text) {
  std::uint64_t hash = text.size();
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    hash = (hash ^ word) * 0x9E3779B97F4A7C15u;
    hash ^= hash >> 32;
  }
  std::uint64_t rest = 0;
  std::memcpy(&rest, text.data() + i, text.size() - i);
  return mixBits(hash ^ rest);
}

}  // namespace

std::uint64_t KeptMounts::hashOf(const MountEntry& entry, Key key) {
  switch (key) {
    case kMountPoint:
      return hashText(entry.mountPoint);
    case kDevice:
      return hashText(entry.device);
    default:
      return mixBits(entry.fsid);
  }
}

bool KeptMounts::sameKey(const MountEntry& a, const MountEntry& b, Key key) {
  switch (key) {
    case kMountPoint:
      return a.mountPoint == b.mountPoint;
    case kDevice:
      return a.device == b.device;
    default:
      return a.fsid == b.fsid;
  }
}

// A slot's place comes from the low bits of the hash, the check before the
// texts are compared from its high half.
bool KeptMounts::contains(Key key, std::uint64_t hash, const MountEntry& entry) const {
  const std::vector<Slot>& table = tables_[key];
  if (table.empty()) return false;
  const std::size_t mask = table.size() - 1;
  const auto high = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t i = hash & mask; table[i].positionPlusOne != 0; i = (i + 1) & mask) {
    if (table[i].hash == high && sameKey(entries_[table[i].positionPlusOne - 1], entry, key))
      return true;
  }
  return false;
}

void KeptMounts::insert(Key key, std::uint64_t hash, std::uint32_t position) {
  std::vector<Slot>& table = tables_[key];
  const std::size_t mask = table.size() - 1;
  std::size_t i = hash & mask;
  while (table[i].positionPlusOne != 0) i = (i + 1) & mask;
  table[i] = Slot{static_cast<std::uint32_t>(hash >> 32), position + 1};
}

void KeptMounts::grow() {
  // Four times the size, so that a long mount table is rehashed only a few times.
  const std::size_t size = tables_[kMountPoint].empty() ? 64 : tables_[kMountPoint].size() * 4;
  for (std::vector<Slot>& table : tables_) table.assign(size, Slot{});
  // Placed again from the kept entries, whose hashes are worked out afresh.
  for (std::size_t position = hasRoot_ ? 1 : 0; position < entries_.size(); ++position) {
    const MountEntry& entry = entries_[position];
    const auto p = static_cast<std::uint32_t>(position);
    insert(kMountPoint, hashOf(entry, kMountPoint), p);
    if (!entry.device.empty()) insert(kDevice, hashOf(entry, kDevice), p);
    if (entry.fsid != 0) insert(kFsid, hashOf(entry, kFsid), p);
  }
}

bool KeptMounts::keep(MountEntry entry) {
  if (hasRoot_ && sameFileSystem(entries_.front(), entry)) return false;
  // The rule of sameFileSystem against every entry but the root: an empty
  // device and a zero identifier match nothing, so they are not indexed.
  const bool hasDevice = !entry.device.empty();
  const bool hasFsid = entry.fsid != 0;
  const std::uint64_t hashes[kKeys] = {hashOf(entry, kMountPoint),
                                       hasDevice ? hashOf(entry, kDevice) : 0,
                                       hasFsid ? hashOf(entry, kFsid) : 0};
  if (contains(kMountPoint, hashes[kMountPoint], entry) ||
      (hasFsid && contains(kFsid, hashes[kFsid], entry)) ||
      (hasDevice && contains(kDevice, hashes[kDevice], entry))) {
    return false;
  }
  if (entries_.size() >= UINT32_MAX) return false;  // far beyond any mount table
  if ((indexed_ + 1) * 2 > tables_[kMountPoint].size()) grow();
  const auto position = static_cast<std::uint32_t>(entries_.size());
  insert(kMountPoint, hashes[kMountPoint], position);
  if (hasDevice) insert(kDevice, hashes[kDevice], position);
  if (hasFsid) insert(kFsid, hashes[kFsid], position);
  ++indexed_;
  entries_.push_back(std::move(entry));
  return true;
}

std::vector<MountEntry> KeptMounts::take() {
  for (std::vector<Slot>& table : tables_) std::vector<Slot>().swap(table);
  hasRoot_ = false;
  indexed_ = 0;
  return std::exchange(entries_, {});
}

void sortMountEntries(std::vector<MountEntry>& entries) {
  // std::string compares as unsigned bytes, shorter first on a common prefix.
  std::stable_sort(entries.begin(), entries.end(), [](const MountEntry& a, const MountEntry& b) {
    const bool aRoot = a.mountPoint == "/";
    const bool bRoot = b.mountPoint == "/";
    if (aRoot || bRoot) return aRoot && !bRoot;
    return a.mountPoint < b.mountPoint;
  });
}

StorageCollector::StorageCollector(SourcePaths paths) : paths_(std::move(paths)) {}

void StorageCollector::writeSnapshot(std::ostream& out) {
  RecordWriter writer(out);
  writer.schema("activity-storage");
  writer.sample(readUptime(paths_.procRoot));
  std::vector<MountEntry> entries =
      paths_.statfsFixturePath.empty() ? mountsFromTable() : mountsFromFixture();
  writeEntries(writer, entries);
}

std::vector<MountEntry> StorageCollector::mountsFromTable() {
  KeptMounts kept;
  if (std::optional<MountEntry> root = measure(paths_.rootPath.c_str(), "/"))
    kept.keepRoot(std::move(*root));
  FILE* table = openMountTable(joinPath(paths_.procRoot, "mounts"));
  if (table == nullptr) return kept.take();
  auto line = std::make_unique_for_overwrite<char[]>(kMountLineBytes);
  struct mntent mount {};
  while (::getmntent_r(table, &mount, line.get(), kMountLineBytes) != nullptr) {
    if (mount.mnt_dir == nullptr || mount.mnt_type == nullptr) continue;
    const std::string_view dir = mount.mnt_dir;
    const std::string_view device = mount.mnt_fsname != nullptr ? mount.mnt_fsname : "";
    if (dir == "/") {
      kept.setRootDevice(device);
      continue;
    }
    if (dir.empty() || !isAcceptedType(mount.mnt_type) || isExcludedMountPoint(dir) ||
        hasBindOption(mount.mnt_opts != nullptr ? mount.mnt_opts : "")) {
      continue;
    }
    std::optional<MountEntry> entry = measure(mount.mnt_dir, dir);
    if (!entry) continue;
    entry->device = device;
    kept.keep(std::move(*entry));
  }
  ::endmntent(table);
  return kept.take();
}

std::vector<MountEntry> StorageCollector::mountsFromFixture() {
  std::vector<MountEntry> entries;
  std::string content;
  if (!readFileInto(paths_.statfsFixturePath, content)) return entries;
  forEachLine(content, [&](std::string_view line) {
    if (std::optional<MountEntry> entry = parseFixtureLine(line))
      entries.push_back(std::move(*entry));
    return true;
  });
  return entries;
}

}  // namespace vantrel
