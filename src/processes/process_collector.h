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
#include "util/source_paths.h"

namespace vantrel {

class RecordWriter;

// What is remembered of a process between snapshots: its start time tells a
// reused process ID from the process seen before.
struct ProcessCacheEntry {
  std::uint64_t startTime = 0;
  std::string user;
  std::uint64_t generation = 0;  // the snapshot that last confirmed the entry
};

// The processes snapshot: one record per user-space process. The user names
// are read once per run; a process's status file is read only when it is new
// or its process ID was reused, so later snapshots read just the stat files.
class ProcessCollector {
 public:
  explicit ProcessCollector(SourcePaths paths, std::uint64_t clockTicks, std::uint64_t pageSizeKiB);
  void writeSnapshot(std::ostream& out);

  // Processes remembered after the last snapshot.
  std::size_t cachedProcessCount() const { return processCache_.size(); }

 private:
  void loadUserNames();
  void writeSample(RecordWriter& writer);
  void writeProcesses(RecordWriter& writer);
  void writeProcess(RecordWriter& writer, std::int32_t pid, std::string_view name);
  const std::string* confirmedUser(std::int32_t pid, std::uint64_t startTime,
                                   std::size_t statusOffset);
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

  // Reused by every read: the path of the file at hand below the proc root
  // (the process directory, then the file name) and the bytes read from it.
  int procRootFd_ = -1;  // while the proc root is being listed
  std::string path_;
  std::size_t processDirLength_ = 0;
  std::vector<char> buffer_;
};

}  // namespace vantrel
