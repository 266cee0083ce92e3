// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "processes/process_parsers.h"
#include "util/file_buffer.h"
#include "util/held_file.h"
#include "util/source_paths.h"

namespace vantrel {

class RecordWriter;

// What is remembered of a process between snapshots: its start time tells a
// reused process ID from the process seen before. A start time of 0 (no real
// process has it) means the user is not known and the status file is read.
struct ProcessCacheEntry {
  std::uint64_t startTime = 0;
  std::string user;
  std::uint64_t generation = 0;  // the snapshot that last confirmed the entry
  // In a reader on the real proc file system: the process's stat file, held
  // from the first snapshot that met the process until the listing of the
  // proc root stops naming it, while the descriptor budget has room.
  HeldFile stat{ReadEnd::FirstShortRead, HeldShare::Item};
  std::uint64_t listed = 0;  // the snapshot whose listing last named the process
};

// The user names of a passwd file, read line by line; an unreadable file gives none.
void loadUserNames(const std::string& passwdPath, UserNameTable& names);

// The name of uid, or the uid in decimal when the table has none: a
// process's user as the processes snapshot writes it.
void assignUserName(std::string& user, const UserNameTable& names, std::uint32_t uid);

// A process can change its user (a service dropping its privileges), so the
// user of a known process is read again once in this many snapshots.
inline constexpr std::uint64_t kUserRereadSnapshots = 20;

// The processes snapshot: one record per user-space process. The user names
// are read once per run; a process's status file is read when it is new or
// its process ID was reused, and again in the one snapshot in every
// kUserRereadSnapshots that its process ID picks: process IDs are handed out
// in turn, so each snapshot reads about one in twenty status files and the
// others just the stat files.
// In a reader those stay open (holdKernelFiles) and each is read again with
// one pread; a held file whose read fails belonged to a process that ended,
// so whoever has its process ID now is read as a new process.
class ProcessCollector {
 public:
  explicit ProcessCollector(SourcePaths paths, std::uint64_t clockTicks, std::uint64_t pageSizeKiB);
  void writeSnapshot(std::ostream& out);
  // From now on keep the files below the roots that hold open between snapshots.
  void holdKernelFiles(const HeldRoots& roots) { procRoot_ = roots.proc; }

  // Processes whose user the last snapshot confirmed.
  std::size_t cachedProcessCount() const;

 private:
  void loadUserNames();
  void writeSample(RecordWriter& writer);
  void writeProcesses(RecordWriter& writer);
  void writeProcess(RecordWriter& writer, std::int32_t pid, std::string_view name);
  const std::string* confirmedUser(ProcessCacheEntry& entry, std::int32_t pid,
                                   std::uint64_t startTime, std::size_t statusOffset);
  void assignUserName(std::string& user, std::uint32_t uid) const;
  void setProcessFilePath(std::string_view file);
  void sweepCache();

  SourcePaths paths_;
  std::uint64_t clockTicks_;
  std::uint64_t pageSizeKiB_;
  bool userNamesLoaded_ = false;
  UserNameTable userNames_;
  std::unordered_map<std::int32_t, ProcessCacheEntry> processCache_;
  std::uint64_t generation_ = 0;
  HeldRoot procRoot_;
  UptimeFile uptime_;
  std::string statPath_;
  HeldFile statFile_;
  FileBuffer statLine_;

  // Reused by every read: the path of the file at hand below the proc root
  // (the process directory, then the file name) and the bytes read from it.
  int procRootFd_ = -1;  // while the proc root is being listed
  std::string path_;
  std::size_t processDirLength_ = 0;
  std::vector<char> buffer_;
};

}  // namespace vantrel
