// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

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

  // What the last successful read gave; empty after a failed one.
  std::string_view text() const { return std::string_view(storage_).substr(begin_, length_); }

 private:
  // An offset and a length rather than a view, so that a copy of the buffer
  // never looks into the storage of the original.
  std::string storage_;
  std::size_t begin_ = 0;
  std::size_t length_ = 0;
};

}  // namespace vantrel
