// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/files.h"

namespace vantrel {

// Whether root lies on procfs or sysfs, whose files the kernel formats afresh
// at every read, so that a descriptor kept open reads the current text again
// from offset 0. A copy on disk can be replaced behind an open descriptor, so
// files anywhere else are opened, read and closed each time.
bool isKernelFileSystem(const std::string& root);

// How a file read again at every request is read: opened, read and closed
// (No), or through a descriptor kept open between reads and read with pread
// up to the given end.
enum class Hold { No, ToEndOfFile, OneRecord };

// Whether a collector holds the files below one root: only once it runs in a
// reader mode (a one-shot run reads each file once), and only when the root
// is a kernel file system, which is checked once, at the first question.
class HoldRule {
 public:
  void allow() { allowed_ = true; }
  // hold when the files below root are held, else Hold::No.
  Hold choose(const std::string& root, Hold hold);

 private:
  bool allowed_ = false;
  bool checked_ = false;
  bool kernel_ = false;
};

// One file read again at every request. With Hold::No every read opens, reads
// and closes the path exactly as the plain readers do (and closes a descriptor
// still held). Otherwise the file is opened at its first read and the
// descriptor kept, when the descriptor limit leaves room for it (the soft
// limit is raised towards the hard one as far as needed); a held descriptor
// whose read fails (the process ended, the device went away) is closed and the
// path opened afresh at once, so a read answers as an open, read and close
// would. Every descriptor is close-on-exec.
class HeldFile {
 public:
  HeldFile() = default;
  ~HeldFile() { close(); }
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  void close();

  // As readWholeFileAt (path relative to dirFd). With keep false a file not
  // held already is read as held files are (a kernel file up to its end) but
  // closed again, for files beyond what the caller may hold.
  std::optional<std::size_t> readAt(int dirFd, const char* path, std::vector<char>& buffer,
                                    std::size_t offset, Hold hold, bool keep = true);
  // As readFileInto.
  bool readInto(const std::string& path, std::string& buffer, Hold hold);

  // Whether the last read found its held descriptor failing and opened the
  // path again: whatever the path names now is not what was held.
  bool reopened() const { return reopened_; }

 private:
  // Closes what is held, for a read that does not hold.
  void letGo();
  template <typename Read>
  bool readThrough(int dirFd, const char* path, bool keep, Read&& read);

  int fd_ = -1;
  bool reopened_ = false;
};

}  // namespace vantrel
