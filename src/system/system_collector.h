// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_buffer.h"
#include "util/held_file.h"
#include "util/held_files_by_name.h"
#include "util/record_writer.h"
#include "util/source_paths.h"

namespace vantrel {

// The "system" snapshot: the detail the resources snapshot leaves out. Load
// averages, CPU time by mode, the kernel's counters of stat and vmstat,
// pressure stall figures, packet and error counters per interface, the
// operations and times of each disk, and the inodes and read-only flag of
// the mounted file systems. Nothing is found once: the disks are listed, and
// the mounts measured, at every request. In a reader (holdKernelFiles) the
// kernel's files are read through descriptors kept open.
class SystemCollector {
 public:
  explicit SystemCollector(SourcePaths paths);
  void writeSnapshot(std::ostream& out);
  // From now on keep the files below the roots that hold open between
  // snapshots: the one place that says which files are held.
  void holdKernelFiles(const HeldRoots& roots) { roots_ = roots; }

 private:
  void writeLoad(RecordWriter& writer);
  void writeStat(RecordWriter& writer);
  void writeVmstat(RecordWriter& writer);
  void writePressure(RecordWriter& writer);
  void writeNetworkDetail(RecordWriter& writer);
  void writeDiskDetail(RecordWriter& writer);
  void writeStorageDetail(RecordWriter& writer);

  struct PressureFile {
    std::string_view resource;
    std::string path;
    HeldFile file;
  };

  SourcePaths paths_;
  std::string loadavgPath_;
  std::string statPath_;
  std::string vmstatPath_;
  std::string netDevPath_;
  std::string blockClassDir_;

  HeldRoots roots_;
  UptimeFile uptime_;
  HeldFile loadavgFile_;
  HeldFile statFile_;
  // vmstat and net/dev hold many records, which the kernel may hand over a
  // page at a time.
  HeldFile vmstatFile_{ReadEnd::EndOfFile};
  HeldFile netDevFile_{ReadEnd::EndOfFile};
  std::array<PressureFile, 4> pressureFiles_;
  // Of the disks class/block lists; a disk's name can pass to another disk.
  HeldFilesByName diskStats_{ReadEnd::FirstShortRead, HeldShare::Kind, HeldPath::Device};

  // Reused between snapshots so that steady requests do not allocate.
  std::string content_;
  std::string diskPath_;
  std::string probe_;
  FileBuffer firstLine_;
};

}  // namespace vantrel
