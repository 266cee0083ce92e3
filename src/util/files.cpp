// SPDX-License-Identifier: MIT
#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "util/text.h"

namespace vantrel {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Reads until end of file, a line feed (when stopAtNewline) or the size bound.
// Each read goes into a stack chunk large enough for any proc file in one go
// (small chunked reads can tear a proc file) and only the bytes read are
// copied, so a reused buffer costs no zero-filling. False on a read error
// before any byte arrived.
bool readDescriptor(int fd, std::string& buffer, bool stopAtNewline) {
  char chunk[kReadChunk];
  buffer.clear();
  while (buffer.size() < kMaxFileBytes) {
    std::size_t want = std::min(kReadChunk, kMaxFileBytes - buffer.size());
    ssize_t got = ::read(fd, chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // A FIFO without data reads as empty; other errors (a directory gives
      // EISDIR) fail the read unless something arrived already.
      return errno == EAGAIN || !buffer.empty();
    }
    if (got == 0) break;
    std::string_view piece(chunk, static_cast<std::size_t>(got));
    buffer.append(piece);
    if (stopAtNewline && piece.find('\n') != std::string_view::npos) break;
  }
  return true;
}

bool readIntoAt(int dirFd, const char* path, std::string& buffer, bool stopAtNewline) {
  int fd = openForReadingAt(dirFd, path);
  if (fd < 0) {
    buffer.clear();
    return false;
  }
  bool ok = readDescriptor(fd, buffer, stopAtNewline);
  ::close(fd);
  return ok;
}

bool readInto(const std::string& path, std::string& buffer, bool stopAtNewline) {
  return readIntoAt(AT_FDCWD, path.c_str(), buffer, stopAtNewline);
}

}  // namespace

int openForReadingAt(int dirFd, const char* path) {
  int fd;
  do {
    // O_NONBLOCK: opening a FIFO with no writer must not hang the program.
    fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openForReading(const std::string& path) {
  return openForReadingAt(AT_FDCWD, path.c_str());
}

std::string joinPath(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  if (name.empty()) return std::string(base);
  std::string result;
  result.reserve(base.size() + name.size() + 1);
  result.append(base);
  const bool baseSlash = base.back() == '/';
  const bool nameSlash = name.front() == '/';
  if (baseSlash && nameSlash) {
    result.append(name.substr(1));
  } else {
    if (!baseSlash && !nameSlash) result.push_back('/');
    result.append(name);
  }
  return result;
}

std::string lastPathComponent(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

bool readFileInto(const std::string& path, std::string& buffer) {
  return readInto(path, buffer, false);
}

std::optional<std::string> readFile(const std::string& path) {
  std::string buffer;
  if (!readFileInto(path, buffer)) return std::nullopt;
  return buffer;
}

std::optional<std::string_view> readFirstLineInto(const std::string& path, std::string& buffer) {
  return readFirstLineAt(AT_FDCWD, path.c_str(), buffer);
}

std::optional<std::string_view> readFirstLineAt(int dirFd, const char* path, std::string& buffer) {
  if (!readIntoAt(dirFd, path, buffer, true) || buffer.empty()) return std::nullopt;
  std::string_view content = buffer;
  return trimView(content.substr(0, content.find('\n')));
}

std::optional<std::string> readFirstLine(const std::string& path) {
  std::string buffer;
  auto line = readFirstLineInto(path, buffer);
  if (!line) return std::nullopt;
  return std::string(*line);
}

std::optional<std::uint64_t> readUnsignedFile(const std::string& path) {
  auto line = readFirstLine(path);
  if (!line) return std::nullopt;
  return parseUnsigned(*line, 10);
}

KeyValueTable parseMeminfo(std::string_view content) {
  KeyValueTable table;
  forEachMeminfoEntry(
      content, [&](std::string_view key, std::uint64_t value) { table[std::string(key)] = value; });
  return table;
}

KeyValueTable readMeminfo(const std::string& procRoot) {
  std::string buffer;
  if (!readFileInto(joinPath(procRoot, "meminfo"), buffer)) return {};
  return parseMeminfo(buffer);
}

std::uint64_t tableValue(const KeyValueTable& table, std::string_view key) {
  auto found = table.find(std::string(key));
  return found == table.end() ? 0 : found->second;
}

std::string parseUptime(std::string_view firstLine) {
  std::string_view first;
  forEachWord(firstLine, [&](std::string_view word) {
    first = word;
    return false;
  });
  if (!parseDouble(first)) return "0";
  return std::string(first);
}

std::string readUptime(const std::string& procRoot) {
  auto line = readFirstLine(joinPath(procRoot, "uptime"));
  if (!line) return "0";
  return parseUptime(*line);
}

bool forEachLineOfFile(const std::string& path, std::string& buffer, LineVisitor visit,
                       void* context) {
  // buffer carries the start of a line from one piece to the next; whole
  // lines are handed on straight from the piece.
  buffer.clear();
  const int fd = openForReading(path);
  if (fd < 0) return false;
  char chunk[kReadChunk];
  std::size_t total = 0;
  bool ok = true;
  bool ended = false;  // the file ended (or failed after some bytes) before the bound
  while (total < kMaxFileBytes) {
    const std::size_t want = std::min(kReadChunk, kMaxFileBytes - total);
    ssize_t got = ::read(fd, chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // As readFileInto: a FIFO without data reads as empty, another error
      // fails unless something arrived already.
      if (got < 0 && errno != EAGAIN && total == 0) ok = false;
      ended = true;
      break;
    }
    total += static_cast<std::size_t>(got);
    std::string_view piece(chunk, static_cast<std::size_t>(got));
    std::size_t newline = piece.find('\n');
    if (newline == std::string_view::npos) {
      buffer.append(piece);
      continue;
    }
    if (!buffer.empty()) {
      buffer.append(piece.substr(0, newline));
      if (!visit(context, buffer)) {
        ::close(fd);
        return true;
      }
      buffer.clear();
    } else if (!visit(context, piece.substr(0, newline))) {
      ::close(fd);
      return true;
    }
    std::size_t start = newline + 1;
    while ((newline = piece.find('\n', start)) != std::string_view::npos) {
      if (!visit(context, piece.substr(start, newline - start))) {
        ::close(fd);
        return true;
      }
      start = newline + 1;
    }
    buffer.assign(piece.substr(start));
  }
  ::close(fd);
  if (ended && !buffer.empty()) visit(context, buffer);
  return ok;
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool pathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace vantrel
