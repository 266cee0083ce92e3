// SPDX-License-Identifier: MIT
#include "hardware/cpu_topology.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "hardware/core_classes.h"
#include "hardware/cpu_list.h"
#include "util/files.h"
#include "util/text.h"

namespace vantrel {

namespace {

std::string firstLineOrEmpty(const std::string& path) {
  return readFirstLine(path).value_or(std::string());
}

// Declared ahead because readCpu calls it before its definition further down.
void cacheSharedCpuListsAt(int dirFd, const std::string& cpuDirectory,
                           std::span<const std::string_view> levels, std::span<std::string> lists);

// The files of the CPUs, opened relative to the listed CPU root (so the root's
// own path is not walked again for every file), read through one buffer.
class CpuFiles {
 public:
  // The descriptor is borrowed, not closed here, so it must stay open for as long as files are
  // read.
  explicit CpuFiles(int rootFd) : rootFd_(rootFd) {}
  // Has to be called before any read, as every path is built from this entry. The name is copied,
  // so the directory entry may change afterwards.
  void setCpu(std::string_view entry) { entry_ = entry; }

  // All reads share one buffer, so use or copy the line before reading the next file.
  std::optional<std::string_view> firstLine(std::string_view file) {
    setPath(file);
    return readFirstLineAt(rootFd_, path_.c_str(), buffer_);
  }
  std::string firstLineOrEmpty(std::string_view file) {
    return std::string(firstLine(file).value_or(std::string_view()));
  }
  // A missing file and a line that is not a number both give nullopt, and the caller picks the
  // fallback.
  std::optional<std::uint64_t> unsignedValue(std::string_view file) {
    auto line = firstLine(file);
    if (!line) return std::nullopt;
    return parseUnsigned(*line, 10);
  }
  bool isDirectory(std::string_view file) {
    setPath(file);
    struct stat info {};
    return ::fstatat(rootFd_, path_.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode);
  }
  int rootFd() const { return rootFd_; }
  const std::string& cpu() const { return entry_; }

 private:
  // Gives a path relative to the root, such as "cpu3/topology/core_id", reusing the string's
  // storage from file to file.
  void setPath(std::string_view file) { path_.assign(entry_).append("/").append(file); }

  int rootFd_;
  std::string entry_;
  std::string path_;
  std::string buffer_;
};

// An "online" entry that exists but cannot be read counts as online, as does
// a CPU without one: either way only a "0" read from it takes the CPU out,
// so the file is simply read.
bool isOnline(CpuFiles& files) {
  return files.firstLine("online").value_or("1") != "0";
}

// Reads what sysfs tells of one CPU and fills each gap with a fallback, so a missing file never
// drops the CPU. The core class stays unset, since it depends on the other CPUs too.
CpuTopology readCpu(CpuFiles& files, std::int32_t cpuNumber) {
  CpuTopology cpu;
  cpu.cpuNumber = cpuNumber;
  // Without a readable core_id the CPU's own number stands in.
  auto coreId = files.unsignedValue("topology/core_id");
  // Only the low 32 bits are kept.
  cpu.coreId = coreId ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*coreId)) : cpuNumber;
  cpu.clusterCpus = files.firstLineOrEmpty("topology/cluster_cpus_list");
  // A CPU without a cluster list forms a cluster of its own. This must precede the choice of
  // cacheDomain, which falls back on it.
  if (cpu.clusterCpus.empty()) cpu.clusterCpus = std::to_string(cpuNumber);
  // The order here decides which slot each list lands in: level 2 in lists[0], level 3 in
  // lists[1].
  static constexpr std::string_view kLevels[] = {"2", "3"};
  std::string lists[2];
  cacheSharedCpuListsAt(files.rootFd(), files.cpu(), kLevels, lists);
  cpu.l2SharedCpus = std::move(lists[0]);
  cpu.l3SharedCpus = std::move(lists[1]);
  // The widest cache known wins: L3, then L2, then the cluster, so the domain is never empty. With
  // no L3 and an L2 list of "0-1", it is "0-1". The lists are copied because classifyCores still
  // needs the L3 one.
  cpu.cacheDomain = !cpu.l3SharedCpus.empty()   ? cpu.l3SharedCpus
                    : !cpu.l2SharedCpus.empty() ? cpu.l2SharedCpus
                                                : cpu.clusterCpus;
  // Here 0 means unknown; the grouping by levels turns to the frequency when the capacity is 0.
  cpu.maxFrequencyKhz = files.unsignedValue("cpufreq/cpuinfo_max_freq").value_or(0);
  cpu.cpuCapacity = files.unsignedValue("cpu_capacity").value_or(0);
  return cpu;
}

}  // namespace

// A file that cannot be read gives an empty list; when both are empty, classifyCores goes by
// levels alone.
HybridCoreLists readHybridCoreLists(const std::string& sysRoot) {
  return HybridCoreLists{firstLineOrEmpty(joinPath(sysRoot, "devices/cpu_core/cpus")),
                         firstLineOrEmpty(joinPath(sysRoot, "devices/cpu_atom/cpus"))};
}

// "cpu12" gives 12, while neighbours such as "cpufreq" and "cpuidle" fail the digit test. The
// upper limit keeps each number within a CpuSet.
std::optional<std::int32_t> cpuNumberOfEntry(std::string_view name) {
  if (!startsWith(name, "cpu")) return std::nullopt;
  const std::string_view digits = name.substr(3);
  if (!isAllDigits(digits)) return std::nullopt;
  auto number = parseUnsigned(digits, 10);
  if (!number || *number > static_cast<std::uint64_t>(kMaxCpuNumber)) return std::nullopt;
  return static_cast<std::int32_t>(*number);
}

std::vector<CpuTopology> discoverCpus(const std::string& sysRoot) {
  std::vector<CpuTopology> cpus;
  const std::string cpuRoot = joinPath(sysRoot, "devices/system/cpu");
  DIR* dir = ::opendir(cpuRoot.c_str());
  if (dir == nullptr) return cpus;
  // The files are opened through the descriptor of dir, so closedir must wait until the last CPU
  // is read.
  CpuFiles files(::dirfd(dir));
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    auto number = cpuNumberOfEntry(name);
    if (!number) continue;
    files.setCpu(name);
    if (!files.isDirectory("topology")) continue;
    if (!isOnline(files)) continue;
    cpus.push_back(readCpu(files, *number));
  }
  ::closedir(dir);
  // readdir promises no order, hence the sort by number.
  std::stable_sort(cpus.begin(), cpus.end(), [](const CpuTopology& a, const CpuTopology& b) {
    return a.cpuNumber < b.cpuNumber;
  });
  return cpus;
}

namespace {

// Goes through the index directories of one CPU's cache and takes, for each level, the shared list
// of the first unified cache found. lists needs at least as many elements as levels. They are
// cleared first, so a level not found, or a cache directory that cannot be opened, leaves an empty
// string.
void cacheSharedCpuListsAt(int dirFd, const std::string& cpuDirectory,
                           std::span<const std::string_view> levels, std::span<std::string> lists) {
  for (std::string& list : lists) list.clear();
  // Kept apart from the lists because a cache whose shared list reads as empty still settles its
  // level.
  std::vector<bool> found(levels.size(), false);
  std::size_t missing = levels.size();
  const std::string cacheDirectory = joinPath(cpuDirectory, "cache");
  // The index files are opened relative to the listed directory.
  const int cacheFd = ::openat(dirFd, cacheDirectory.c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (cacheFd < 0) return;
  // On success dir owns cacheFd and closedir closes it; on failure the descriptor is still ours to
  // close.
  DIR* dir = ::fdopendir(cacheFd);
  if (dir == nullptr) {
    ::close(cacheFd);
    return;
  }
  const int indexFd = ::dirfd(dir);
  std::string path;
  std::string buffer;
  // Each call overwrites the buffer behind the previous result, so the level is matched before the
  // type is read, and the shared list is copied into its string at once.
  auto firstLine = [&](std::string_view index, std::string_view file) {
    path.assign(index).append("/").append(file);
    return readFirstLineAt(indexFd, path.c_str(), buffer).value_or(std::string_view());
  };
  while (missing > 0) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (!startsWith(name, "index")) continue;
    // The first level still without a list that this cache is of.
    const std::string_view level = firstLine(name, "level");
    // With levels "2" and "3", a level 3 cache stops at 1, and a level 1 cache runs to 2, the end,
    // and is skipped.
    std::size_t which = 0;
    while (which < levels.size() && (found[which] || levels[which] != level)) ++which;
    if (which == levels.size()) continue;
    // Separate data and instruction caches are passed over, and the level stays open for a later
    // index.
    if (firstLine(name, "type") != "Unified") continue;
    lists[which] = firstLine(name, "shared_cpu_list");
    found[which] = true;
    --missing;
  }
  ::closedir(dir);
}

}  // namespace

void cacheSharedCpuLists(const std::string& cpuDirectory, std::span<const std::string_view> levels,
                         std::span<std::string> lists) {
  // AT_FDCWD makes a relative cpuDirectory start at the working directory; an absolute one is used
  // as it stands.
  cacheSharedCpuListsAt(AT_FDCWD, cpuDirectory, levels, lists);
}

std::string cacheSharedCpuList(const std::string& cpuDirectory, std::string_view level) {
  std::string list;
  // The single level and string are passed as spans of one element; list stays empty when no
  // unified cache of that level is found.
  cacheSharedCpuLists(cpuDirectory, std::span<const std::string_view>(&level, 1),
                      std::span<std::string>(&list, 1));
  return list;
}

void writeCpuTopology(RecordWriter& writer, const std::vector<CpuTopology>& cpus) {
  for (const CpuTopology& cpu : cpus) {
    // A CPU that has not been through classifyCores is written as a performance core, so the field
    // is never empty.
    writer.begin("cpu-topo")
        .signedNumber(cpu.cpuNumber)
        .text(cpu.coreClass.empty() ? kPerformanceCore : std::string_view(cpu.coreClass));
    writer.text(cpu.cacheDomain)
        .text(cpu.clusterCpus)
        .signedNumber(cpu.coreId)
        .number(cpu.maxFrequencyKhz)
        .end();
  }
}

}  // namespace vantrel
