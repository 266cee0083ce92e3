// SPDX-License-Identifier: MIT
#include "processes/proc_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/files.h"

namespace vantrel {

namespace {

constexpr std::size_t kInitialBufferBytes = 4096;

// Room for at least one more byte past end, or false at the size bound.
bool makeRoom(std::vector<char>& buffer, std::size_t end, std::size_t limit) {
  if (end < buffer.size()) return true;
  if (end >= limit) return false;
  const std::size_t grown = std::max({kInitialBufferBytes, buffer.size() * 2, end + 1});
  buffer.resize(std::min(grown, limit));
  return true;
}

}  // namespace

std::optional<std::size_t> readWholeFileAt(int dirFd, const char* path, std::vector<char>& buffer,
                                           std::size_t offset) {
  const int fd = openForReadingAt(dirFd, path);
  if (fd < 0) return std::nullopt;
  const std::size_t limit = offset + kMaxFileBytes;
  std::size_t end = offset;
  bool failed = false;
  while (makeRoom(buffer, end, limit)) {
    const std::size_t room = std::min(buffer.size(), limit) - end;
    const ssize_t got = ::read(fd, buffer.data() + end, room);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // A FIFO without data reads as empty; other errors fail the read unless
      // something arrived already.
      failed = errno != EAGAIN && end == offset;
      break;
    }
    if (got == 0) break;
    end += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < room && buffer[end - 1] == '\n') break;
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return end - offset;
}

}  // namespace vantrel
