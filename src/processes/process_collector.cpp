// SPDX-License-Identifier: MIT
#include "processes/process_collector.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "util/files.h"
#include "util/record_writer.h"
#include "util/text.h"

namespace vantrel {

namespace {

// Past this the read buffer is given back after a snapshot: only a hostile
// tree (an endless file in place of a stat file) makes it grow so far.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

// Process IDs are signed 32-bit numbers; a directory name beyond
// that range names no process.
std::optional<std::int32_t> processIdOf(std::string_view name) {
  if (!isAllDigits(name)) return std::nullopt;
  auto value = parseUnsigned(name, 10);
  if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

}  // namespace

void loadUserNames(const std::string& passwdPath, UserNameTable& names) {
  // Line by line, so a user database of many thousands of lines is never held
  // whole. A line cut by the read limit is left out: its cut uid would name
  // the wrong user.
  std::string line;
  forEachLineOfFile(passwdPath, line, [&names](std::string_view text) {
    addPasswdLine(names, text);
    return true;
  });
}

void assignUserName(std::string& user, const UserNameTable& names, std::uint32_t uid) {
  if (std::optional<std::string_view> name = names.find(uid)) {
    user.assign(*name);
    return;
  }
  char digits[16];
  auto result = std::to_chars(digits, digits + sizeof digits, uid);
  user.assign(digits, result.ptr);
}

ProcessCollector::ProcessCollector(SourcePaths paths, std::uint64_t clockTicks,
                                   std::uint64_t pageSizeKiB)
    : paths_(std::move(paths)),
      clockTicks_(clockTicks),
      pageSizeKiB_(pageSizeKiB),
      uptime_(paths_.procRoot),
      statPath_(joinPath(paths_.procRoot, "stat")) {}

void ProcessCollector::writeSnapshot(std::ostream& out) {
  if (!userNamesLoaded_) {
    userNamesLoaded_ = true;  // an unreadable file is not tried again
    loadUserNames();
  }
  ++generation_;
  RecordWriter writer(out);
  writer.schema("activity-processes");
  writeSample(writer);
  writeProcesses(writer);
  sweepCache();
  if (buffer_.size() > kKeptBufferBytes) std::vector<char>().swap(buffer_);
}

void ProcessCollector::loadUserNames() {
  vantrel::loadUserNames(paths_.passwdPath, userNames_);
}

void ProcessCollector::writeSample(RecordWriter& writer) {
  writer.begin("sample").text(uptime_.read(procRoot_)).number(clockTicks_);
  const bool read = statLine_.readFirstLine(procRoot_, statPath_, statFile_);
  writer.number(read ? parseBusyTicks(statLine_.text()) : 0).end();
}

void ProcessCollector::writeProcesses(RecordWriter& writer) {
  // Files are opened relative to the listed directory: "PID/stat" below it
  // is the file joinPath(joinPath(procRoot, name), "stat") names, and the
  // proc root's own path is not walked again for every file.
  DIR* dir = ::opendir(paths_.procRoot.c_str());
  if (dir == nullptr) return;
  procRootFd_ = ::dirfd(dir);
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    auto pid = processIdOf(name);
    if (!pid || *pid == self) continue;
    writeProcess(writer, *pid, name);
  }
  ::closedir(dir);
  procRootFd_ = -1;
}

void ProcessCollector::setProcessFilePath(std::string_view file) {
  path_.resize(processDirLength_);
  path_.push_back('/');
  path_.append(file);
}

void ProcessCollector::writeProcess(RecordWriter& writer, std::int32_t pid, std::string_view name) {
  path_.assign(name);
  processDirLength_ = path_.size();
  setProcessFilePath("stat");
  ProcessCacheEntry& entry = processCache_[pid];
  entry.listed = generation_;
  auto statLength = entry.stat.readAt(procRoot_, procRootFd_, path_.c_str(), buffer_, 0);
  // The held file failed: its process ended, and this one is new.
  if (entry.stat.reopened()) entry.startTime = 0;
  if (!statLength) return;
  auto stat = parseProcessStat(std::string_view(buffer_.data(), *statLength),
                               static_cast<std::uint64_t>(pid));
  if (!stat || !isReportedProcess(*stat)) return;
  // The command without the blanks around it (the record writer makes its
  // inner line breaks spaces). Reading the status file may move the buffer:
  // keep offsets, not views.
  const std::string_view command = trimView(stat->command);
  const std::size_t commandOffset = static_cast<std::size_t>(command.data() - buffer_.data());
  const std::size_t commandLength = command.size();
  const char state = stat->state.front();
  const std::string* user = confirmedUser(entry, pid, stat->startTime, *statLength);
  if (user == nullptr) return;
  writer.begin("process")
      .signedNumber(pid)
      .text(*user)
      .text(std::string_view(&state, 1))
      .number(stat->startTime)
      .number(addSaturating(stat->utime, stat->stime))
      .number(multiplySaturating(stat->rss, pageSizeKiB_))
      .text(std::string_view(buffer_.data() + commandOffset, commandLength))
      .end();
}

// The user of a known process whose start time is unchanged, or the user read
// afresh from its status file when the process is new or its turn has come;
// nothing when a new process's status cannot be read, which leaves the entry
// unconfirmed for the sweep. A known process whose status fails to read again
// (it ended after its stat file was read) keeps the user it had.
const std::string* ProcessCollector::confirmedUser(ProcessCacheEntry& entry, std::int32_t pid,
                                                   std::uint64_t startTime,
                                                   std::size_t statusOffset) {
  const bool known = entry.startTime == startTime;
  const bool turn = (generation_ + static_cast<std::uint64_t>(pid)) % kUserRereadSnapshots == 0;
  if (!known || turn) {
    setProcessFilePath("status");
    // The status file is one record, so a kernel file is read with one read
    // (not held: it is read too seldom to earn a descriptor).
    auto statusLength = readOnceAt(procRoot_, procRootFd_, path_.c_str(), buffer_, statusOffset);
    std::optional<std::uint32_t> uid;
    if (statusLength)
      uid = parseStatusUid(std::string_view(buffer_.data() + statusOffset, *statusLength));
    if (!uid) {
      if (!known) return nullptr;
    } else {
      entry.startTime = startTime;
      assignUserName(entry.user, *uid);
    }
  }
  entry.generation = generation_;
  return &entry.user;
}

void ProcessCollector::assignUserName(std::string& user, std::uint32_t uid) const {
  vantrel::assignUserName(user, userNames_, uid);
}

std::size_t ProcessCollector::cachedProcessCount() const {
  return static_cast<std::size_t>(
      std::count_if(processCache_.begin(), processCache_.end(),
                    [this](const auto& item) { return item.second.generation == generation_; }));
}

// A process the listing no longer names is gone, and its held file with it.
// One named but not confirmed (a kernel thread, a status that could not be
// read) keeps its held file but not its user.
void ProcessCollector::sweepCache() {
  for (auto item = processCache_.begin(); item != processCache_.end();) {
    ProcessCacheEntry& entry = item->second;
    if (entry.generation == generation_) {
      ++item;
    } else if (entry.listed == generation_ && entry.stat.isOpen()) {
      entry.startTime = 0;
      entry.user.clear();
      ++item;
    } else {
      item = processCache_.erase(item);
    }
  }
}

}  // namespace vantrel
