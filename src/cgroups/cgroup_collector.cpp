// SPDX-License-Identifier: MIT
#include "cgroups/cgroup_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "cgroups/cgroup_parsers.h"
#include "hardware/block_devices.h"
#include "util/files.h"
#include "util/pressure.h"

namespace vantrel {

namespace {

constexpr std::array<const char*, CgroupCollector::kGroupFiles> kFileNames = {
    "cgroup.events", "memory.current", "memory.peak",  "memory.swap.current",
    "pids.current",  "io.stat",        "cpu.pressure", "memory.pressure",
    "io.pressure",   "irq.pressure",   "cpu.stat",
};

struct PressureFile {
  CgroupCollector::GroupFile file;
  std::string_view resource;
};
constexpr std::array<PressureFile, 4> kPressureFiles = {{
    {CgroupCollector::kCpuPressure, "cpu"},
    {CgroupCollector::kMemoryPressure, "memory"},
    {CgroupCollector::kIoPressure, "io"},
    {CgroupCollector::kIrqPressure, "irq"},
}};

// The kernel writes each of a group's files in one page or a few; a longer
// text is no group file, and is taken for one that is absent, so that a copy
// whose files never end costs one such text at a time.
constexpr std::size_t kMaxGroupFileBytes = 256 * 1024;

void numberOrAbsent(RecordWriter& writer, const std::optional<std::uint64_t>& value) {
  if (value) {
    writer.number(*value);
  } else {
    writer.signedNumber(-1);
  }
}

// A directory entry's type and name in a getdents64 buffer, read without
// assuming the buffer's alignment.
struct EntryView {
  unsigned char type;
  std::string_view name;
  std::size_t length;
};

EntryView entryAt(const char* record, std::size_t room) {
  const std::size_t nameOffset = offsetof(dirent64, d_name);
  if (room <= nameOffset) return EntryView{DT_UNKNOWN, {}, 0};
  unsigned short length = 0;
  std::memcpy(&length, record + offsetof(dirent64, d_reclen), sizeof length);
  unsigned char type = DT_UNKNOWN;
  std::memcpy(&type, record + offsetof(dirent64, d_type), sizeof type);
  if (length <= nameOffset || length > room) return EntryView{DT_UNKNOWN, {}, 0};
  const char* name = record + nameOffset;
  return EntryView{type, std::string_view(name, ::strnlen(name, length - nameOffset)), length};
}

bool isGroupDirectory(int dirFd, const EntryView& entry, const std::string& name) {
  if (entry.type == DT_DIR) return true;
  if (entry.type != DT_UNKNOWN) return false;
  struct stat info {};
  return ::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

CgroupCollector::CgroupCollector(SourcePaths paths)
    : paths_(std::move(paths)), uptime_(paths_.procRoot) {}

CgroupCollector::GroupFiles CgroupCollector::groupFiles() {
  GroupFiles files;
  for (std::size_t i = 0; i < kGroupFiles; ++i) {
    // io.stat has a line per device, and is read to its end; the kernel
    // formats every other file in one go.
    files[i] = HeldFile(i == kIo ? ReadEnd::EndOfFile : ReadEnd::FirstShortRead, HeldShare::Item);
  }
  return files;
}

const std::string& CgroupCollector::hierarchy() {
  if (rootFound_) return root_;
  rootFound_ = true;
  if (!paths_.cgroupRoot.empty()) {
    root_ = paths_.cgroupRoot;
  } else {
    std::string mounts;
    if (readFileInto(joinPath(paths_.procRoot, "mounts"), mounts)) {
      root_ = firstCgroup2Mount(mounts).value_or("");
    }
  }
  return root_;
}

void CgroupCollector::discover() {
  discovered_ = true;
  if (hierarchy().empty()) return;
  if (budget_ != nullptr) roots_.cgroup = HeldRoot::of(root_, *budget_);
  // The disks the resources snapshot counts: io.stat has a line for every
  // device a group used, volumes stacked on a disk among them.
  for (const BlockDevice& device : discoverBlockDevices(paths_.sysRoot)) {
    if (std::optional<std::string> numbers = readFirstLine(device.devPath)) {
      countedDevices_.push_back(std::move(*numbers));
    }
  }
  std::sort(countedDevices_.begin(), countedDevices_.end());
}

bool CgroupCollector::readGroup(int dirFd, GroupFiles& files) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < kGroupFiles; ++i) {
    if (!present_[i]) {
      files[i].close();
      spans_[i] = Span{};
      continue;
    }
    const std::optional<std::size_t> length =
        files[i].readAt(roots_.cgroup, dirFd, kFileNames[i], buffer_, offset);
    if (!length || *length > kMaxGroupFileBytes) {
      spans_[i] = Span{};
      continue;
    }
    spans_[i] = Span{offset, *length, true};
    offset += *length;
  }
  return spans_[kCpuStat].read;
}

std::string_view CgroupCollector::textOf(GroupFile file) const {
  const Span& span = spans_[file];
  if (!span.read) return {};
  return std::string_view(buffer_.data() + span.offset, span.length);
}

void CgroupCollector::writeGroup(RecordWriter& writer, const std::string& path) {
  auto counter = [&](GroupFile file) -> std::optional<std::uint64_t> {
    if (!spans_[file].read) return std::nullopt;
    return parseCounter(textOf(file));
  };
  const CpuStat cpu = parseCpuStat(textOf(kCpuStat));
  writer.begin("cgroup").text(path);
  numberOrAbsent(writer, spans_[kEvents].read ? parsePopulated(textOf(kEvents)) : std::nullopt);
  numberOrAbsent(writer, cpu.usage);
  numberOrAbsent(writer, cpu.user);
  numberOrAbsent(writer, cpu.system);
  numberOrAbsent(writer, cpu.throttledCount);
  numberOrAbsent(writer, cpu.throttledTime);
  numberOrAbsent(writer, counter(kMemory));
  numberOrAbsent(writer, counter(kMemoryPeak));
  numberOrAbsent(writer, counter(kSwap));
  numberOrAbsent(writer, counter(kPids));
  if (spans_[kIo].read) {
    const IoTotals io = parseIoStat(textOf(kIo), countedDevices_);
    writer.number(io.readBytes).number(io.writeBytes).number(io.reads).number(io.writes);
  } else {
    for (int i = 0; i < 4; ++i) writer.signedNumber(-1);
  }
  writer.end();
  for (const PressureFile& pressure : kPressureFiles) {
    if (!spans_[pressure.file].read) continue;
    for (const std::optional<PressureLine>& line : parsePressure(textOf(pressure.file))) {
      if (!line) continue;
      writer.begin("cgroup-pressure")
          .text(path)
          .text(pressure.resource)
          .text(line->kind)
          .text(line->avg10)
          .text(line->avg60)
          .text(line->avg300)
          .text(line->total)
          .end();
    }
  }
}

// Lists the group's directory: which of its files are there (so that the
// files of a controller that is off cost no failed open at every request),
// and its child groups, in byte order. Links are no groups, so no walk can
// loop. False when the directory cannot be read.
bool CgroupCollector::listGroup(int dirFd) {
  present_.fill(false);
  children_.clear();
  for (;;) {
    const ssize_t filled = ::getdents64(dirFd, listing_.data(), listing_.size());
    if (filled < 0 && errno == EINTR) continue;
    if (filled < 0) return false;
    if (filled == 0) break;
    const std::size_t end = static_cast<std::size_t>(filled);
    for (std::size_t at = 0; at < end;) {
      const EntryView entry = entryAt(listing_.data() + at, end - at);
      if (entry.length == 0) break;
      at += entry.length;
      if (entry.name.empty() || entry.name == "." || entry.name == "..") continue;
      if (entry.type != DT_DIR) {
        for (std::size_t i = 0; i < kGroupFiles; ++i) {
          if (entry.name == kFileNames[i]) present_[i] = true;
        }
      }
      if (entry.type == DT_DIR || entry.type == DT_UNKNOWN) {
        std::string name(entry.name);
        if (isGroupDirectory(dirFd, entry, name)) children_.push_back(std::move(name));
      }
    }
  }
  std::sort(children_.begin(), children_.end());
  return true;
}

// Pushes the listed children so that the first in byte order is visited next.
void CgroupCollector::pushChildren(const std::string& relative) {
  for (auto child = children_.rbegin(); child != children_.rend(); ++child) {
    pending_.push_back(relative.empty() ? std::move(*child) : relative + "/" + *child);
  }
}

void CgroupCollector::writeSnapshot(std::ostream& out) {
  if (!discovered_) discover();
  RecordWriter writer(out);
  writer.schema("activity-cgroups");
  writer.sample(uptime_.read(roots_.proc));
  if (root_.empty()) return;
  const int rootFd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return;
  const bool hold = roots_.cgroup.holds();
  ++generation_;
  pending_.clear();
  pending_.emplace_back();
  while (!pending_.empty()) {
    const std::string relative = std::move(pending_.back());
    pending_.pop_back();
    const int dirFd = ::openat(rootFd, relative.empty() ? "." : relative.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) continue;
    HeldGroup* held = nullptr;
    if (hold) {
      held = &held_[relative];
      held->generation = generation_;
    }
    if (!listGroup(dirFd) || !readGroup(dirFd, held != nullptr ? held->files : unheld_)) {
      // Gone while it was read: nothing of it, nor of what was below it.
      if (held != nullptr) held_.erase(relative);
      ::close(dirFd);
      continue;
    }
    path_.clear();
    path_.push_back('/');
    path_.append(relative);
    writeGroup(writer, path_);
    pushChildren(relative);
    ::close(dirFd);
  }
  ::close(rootFd);
  std::erase_if(held_, [&](const auto& entry) { return entry.second.generation != generation_; });
}

}  // namespace vantrel
