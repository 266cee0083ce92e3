// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/file_buffer.h"
#include "util/held_file.h"
#include "util/record_writer.h"
#include "util/source_paths.h"

namespace vantrel {

// The groups of the unified control-group hierarchy, depth first with the
// children of a group in byte order: CPU time, memory, task and I/O counters
// and pressure of each, as the kernel keeps them per group.
class CgroupCollector {
 public:
  explicit CgroupCollector(SourcePaths paths);
  void writeSnapshot(std::ostream& out);
  // From now on keep the files below the roots that hold open between
  // snapshots; the hierarchy's root, found at the first snapshot, is decided
  // then as the others were (each group's files within the budget, let go
  // when the group goes). A reader never asked for groups reads nothing.
  void holdKernelFiles(const HeldRoots& roots, DescriptorBudget& budget) {
    roots_ = roots;
    budget_ = &budget;
  }

  // The files of a group that a snapshot reads, cpu.stat last: a group whose
  // cpu.stat (which every group has) cannot be read then has gone while it
  // was read, and is left out whole.
  enum GroupFile : std::size_t {
    kEvents,
    kMemory,
    kMemoryPeak,
    kSwap,
    kPids,
    kIo,
    kCpuPressure,
    kMemoryPressure,
    kIoPressure,
    kIrqPressure,
    kCpuStat,
    kGroupFiles
  };

 private:
  using GroupFiles = std::array<HeldFile, kGroupFiles>;
  static GroupFiles groupFiles();
  struct HeldGroup {
    GroupFiles files = groupFiles();
    std::uint64_t generation = 0;
  };
  // Where a file's text lies in buffer_, when it was read.
  struct Span {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool read = false;
  };

  void discover();
  // Reads the group's files relative to its directory; false when it is gone.
  bool readGroup(int dirFd, GroupFiles& files);
  std::string_view textOf(GroupFile file) const;
  void writeGroup(RecordWriter& writer, const std::string& path);
  // The hierarchy's root: the setting, else the first cgroup2 mount in the
  // proc root's mounts file; empty when none.
  const std::string& hierarchy();
  bool listGroup(int dirFd);
  void pushChildren(const std::string& relative);

  SourcePaths paths_;
  bool rootFound_ = false;
  std::string root_;  // empty: no hierarchy
  bool discovered_ = false;
  std::vector<std::string> countedDevices_;  // "MAJ:MIN" of the disks counted, sorted

  HeldRoots roots_;
  DescriptorBudget* budget_ = nullptr;  // set in a reader
  std::unordered_map<std::string, HeldGroup> held_;  // by path below the root
  std::uint64_t generation_ = 0;
  GroupFiles unheld_ = groupFiles();

  std::vector<char> buffer_;
  std::array<Span, kGroupFiles> spans_{};
  std::vector<std::string> pending_;         // groups still to visit, the next one last
  std::vector<std::string> children_;        // of the group being visited
  std::array<bool, kGroupFiles> present_{};  // its files that are there
  std::vector<char> listing_ = std::vector<char>(32 * 1024);
  std::string path_;
  UptimeFile uptime_;
};

}  // namespace vantrel
