// SPDX-License-Identifier: MIT
#include "cgroups/cgroup_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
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

// The magic number fstatfs reports for the unified hierarchy.
constexpr long kCgroup2SuperMagic = 0x63677270;

bool isCgroup2(const std::string& root) {
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct statfs info {};
  const bool known = ::fstatfs(fd, &info) == 0;
  ::close(fd);
  return known && info.f_type == kCgroup2SuperMagic;
}

void numberOrAbsent(RecordWriter& writer, const std::optional<std::uint64_t>& value) {
  if (value) {
    writer.number(*value);
  } else {
    writer.signedNumber(-1);
  }
}

bool isGroupDirectory(int dirFd, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_UNKNOWN) return false;
  struct stat info {};
  return ::fstatat(dirFd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

CgroupCollector::CgroupCollector(SourcePaths paths)
    : paths_(std::move(paths)), uptime_(paths_.procRoot) {}

void CgroupCollector::holdKernelFiles() {
  procHold_.allow();
  holdAllowed_ = true;
}

void CgroupCollector::discover() {
  discovered_ = true;
  if (!paths_.cgroupRoot.empty()) {
    root_ = paths_.cgroupRoot;
  } else {
    std::string mounts;
    if (readFileInto(joinPath(paths_.procRoot, "mounts"), mounts)) {
      root_ = firstCgroup2Mount(mounts).value_or("");
    }
  }
  if (root_.empty()) return;
  // The disks the resources snapshot counts: io.stat has a line for every
  // device a group used, volumes stacked on a disk among them.
  for (const BlockDevice& device : discoverBlockDevices(paths_.sysRoot)) {
    if (std::optional<std::string> numbers = readFirstLine(device.devPath)) {
      countedDevices_.push_back(std::move(*numbers));
    }
  }
  std::sort(countedDevices_.begin(), countedDevices_.end());
}

// The one place that decides whether a group's files stay open: only in a
// reader, and only on the unified hierarchy itself, whose files the kernel
// formats afresh at every read (a copy on disk is opened each time).
Hold CgroupCollector::groupHold() {
  if (!holdAllowed_) return Hold::No;
  if (!rootIsCgroup2_) rootIsCgroup2_ = isCgroup2(root_);
  return *rootIsCgroup2_ ? Hold::OneRecord : Hold::No;
}

bool CgroupCollector::readGroup(int dirFd, GroupFiles& files, Hold hold) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < kGroupFiles; ++i) {
    // io.stat has a line per device, and is read to its end.
    const Hold fileHold = (hold != Hold::No && i == kIo) ? Hold::ToEndOfFile : hold;
    const std::optional<std::size_t> length =
        files[i].readAt(dirFd, kFileNames[i], buffer_, offset, fileHold);
    spans_[i] = Span{offset, length.value_or(0), length.has_value()};
    offset += length.value_or(0);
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

// Pushes the group's child groups so that the first in byte order is visited
// next. Links are no groups, so no walk can loop.
void CgroupCollector::pushChildren(int dirFd, const std::string& relative) {
  children_.clear();
  const int listFd = ::dup(dirFd);
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (isGroupDirectory(dirFd, *entry)) children_.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(children_.begin(), children_.end());
  for (auto child = children_.rbegin(); child != children_.rend(); ++child) {
    pending_.push_back(relative.empty() ? std::move(*child) : relative + "/" + *child);
  }
}

void CgroupCollector::writeSnapshot(std::ostream& out) {
  if (!discovered_) discover();
  RecordWriter writer(out);
  writer.schema("activity-cgroups");
  writer.sample(uptime_.read(procHold_.choose(paths_.procRoot, Hold::OneRecord)));
  if (root_.empty()) return;
  const int rootFd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return;
  const Hold hold = groupHold();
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
    if (hold != Hold::No) {
      held = &held_[relative];
      held->generation = generation_;
    }
    if (!readGroup(dirFd, held != nullptr ? held->files : unheld_, hold)) {
      // Gone while it was read: nothing of it, nor of what was below it.
      if (held != nullptr) held_.erase(relative);
      ::close(dirFd);
      continue;
    }
    writeGroup(writer, "/" + relative);
    pushChildren(dirFd, relative);
    ::close(dirFd);
  }
  ::close(rootFd);
  std::erase_if(held_, [&](const auto& entry) { return entry.second.generation != generation_; });
}

}  // namespace vantrel
