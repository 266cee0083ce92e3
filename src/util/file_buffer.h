// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

#include "util/held_file.h"

namespace vantrel {

// A read buffer for one-line files read again on every request: its storage is
// kept between reads, so a steady stream of small reads allocates nothing, and
// a read stops at the first line feed, so a file that fits costs one read call
// rather than a second one to find the end of the file. Whole files go through
// readFileInto with a buffer the caller keeps.
class FileBuffer {
 public:
  // The file's first line without its line feed, trimmed. False when the file
  // cannot be opened or read or holds no bytes at all (as readFirstLine).
  bool readFirstLine(const std::string& path);
  // The same through a file held between reads below root (opened afresh
  // each time, as above, when root holds nothing).
  bool readFirstLine(const HeldRoot& root, const std::string& path, HeldFile& file);

  // What the last successful read gave; empty after a failed one.
  std::string_view text() const { return std::string_view(storage_).substr(begin_, length_); }

 private:
  // Keeps the first line of what was read into the storage.
  bool takeFirstLine(bool read);

  // An offset and a length rather than a view, so that a copy of the buffer
  // never looks into the storage of the original.
  std::string storage_;
  std::size_t begin_ = 0;
  std::size_t length_ = 0;
};

// The uptime file of a proc root, read again at every snapshot for its
// sample line.
class UptimeFile {
 public:
  explicit UptimeFile(const std::string& procRoot);
  // As readUptime(procRoot): the first word as the kernel wrote it, or "0".
  std::string read(const HeldRoot& procRoot);

 private:
  std::string path_;
  HeldFile file_;
  FileBuffer line_;
};

}  // namespace vantrel
