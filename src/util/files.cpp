// SPDX-License-Identifier: MIT
#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <span>

#include "util/text.h"

namespace vantrel {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kInitialBufferBytes = 4096;

// Where the read loop puts the bytes: room() is the space for the next read
// (never empty), arrived(n) takes the n bytes that came into it and says
// whether to read on.
class ReadTarget {
 public:
  virtual std::span<char> room() = 0;
  virtual bool arrived(std::size_t count) = 0;

 protected:
  ~ReadTarget() = default;
};

// How the read loop reads: on from the descriptor's own offset (a descriptor
// just opened), or with pread from offset 0 (a held descriptor), in which case
// a read error fails the read whatever came before it, and a read that does
// not fill its room may end the file.
struct ReadMode {
  bool positional = false;
  bool shortReadEnds = false;
};

// The one read loop. Reads until end of file, the size bound or until the
// target has enough; retries EINTR. False on a read error before any byte
// arrived; a FIFO without data (EAGAIN) reads as empty.
bool readLoop(int fd, ReadTarget& target, ReadMode mode = {}) {
  std::size_t total = 0;
  while (total < kMaxFileBytes) {
    std::span<char> room = target.room();
    const std::size_t want = std::min(room.size(), kMaxFileBytes - total);
    const ssize_t got = mode.positional ? ::pread(fd, room.data(), want, static_cast<off_t>(total))
                                        : ::read(fd, room.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return !mode.positional && (errno == EAGAIN || total > 0);
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
    if (!target.arrived(static_cast<std::size_t>(got))) break;
    if (mode.shortReadEnds && static_cast<std::size_t>(got) < want) break;
  }
  return true;
}

bool readPath(int dirFd, const char* path, ReadTarget& target) {
  const int fd = openForReadingAt(dirFd, path);
  if (fd < 0) return false;
  const bool ok = readLoop(fd, target);
  ::close(fd);
  return ok;
}

// Appends to a string through a stack chunk large enough for any proc file
// in one go (small reads can tear a proc file); only the bytes read are
// copied, so a reused string costs no zero-filling.
class StringTarget final : public ReadTarget {
 public:
  StringTarget(std::string& buffer, bool stopAtNewline)
      : buffer_(buffer), stopAtNewline_(stopAtNewline) {}
  std::span<char> room() override { return chunk_; }
  bool arrived(std::size_t count) override {
    const std::string_view piece(chunk_, count);
    buffer_.append(piece);
    return !(stopAtNewline_ && piece.find('\n') != std::string_view::npos);
  }

 private:
  std::string& buffer_;
  bool stopAtNewline_;
  char chunk_[kReadChunk];
};

// Reads straight into a vector from an offset on, doubling it when full.
class VectorTarget final : public ReadTarget {
 public:
  VectorTarget(std::vector<char>& buffer, std::size_t offset)
      : buffer_(buffer), end_(offset), limit_(offset + kMaxFileBytes) {}
  // Called only while end_ is below limit_ (the loop stops at the bound).
  std::span<char> room() override {
    if (end_ >= buffer_.size()) {
      const std::size_t grown = std::max({kInitialBufferBytes, buffer_.size() * 2, end_ + 1});
      buffer_.resize(std::min(grown, limit_));
    }
    return std::span<char>(buffer_).subspan(end_);
  }
  bool arrived(std::size_t count) override {
    end_ += count;
    return true;
  }
  std::size_t end() const { return end_; }

 private:
  std::vector<char>& buffer_;
  std::size_t end_;
  std::size_t limit_;
};

// Hands each read to a visitor, through a buffer the caller provides.
class ChunkTarget final : public ReadTarget {
 public:
  ChunkTarget(std::span<char> chunk, detail::TextVisitor visit, void* context)
      : chunk_(chunk), visit_(visit), context_(context) {}
  std::span<char> room() override { return chunk_; }
  bool arrived(std::size_t count) override {
    total_ += count;
    return visit_(context_, std::string_view(chunk_.data(), count));
  }
  std::size_t total() const { return total_; }

 private:
  std::span<char> chunk_;
  detail::TextVisitor visit_;
  void* context_;
  std::size_t total_ = 0;
};

// Splits the pieces of a file into lines as forEachLine splits a whole text:
// whole lines go on straight from the piece, the start of a line cut by the
// piece's end waits in partial.
struct LineSplitter {
  std::string& partial;
  detail::TextVisitor visit;
  void* context;
  bool stopped = false;

  bool take(std::string_view piece) {
    std::size_t newline = piece.find('\n');
    if (newline == std::string_view::npos) {
      partial.append(piece);
      return true;
    }
    if (!partial.empty()) {
      partial.append(piece.substr(0, newline));
      if (!visit(context, partial)) return stop();
      partial.clear();
    } else if (!visit(context, piece.substr(0, newline))) {
      return stop();
    }
    std::size_t start = newline + 1;
    while ((newline = piece.find('\n', start)) != std::string_view::npos) {
      if (!visit(context, piece.substr(start, newline - start))) return stop();
      start = newline + 1;
    }
    partial.assign(piece.substr(start));
    return true;
  }

  bool stop() {
    stopped = true;
    return false;
  }
};

bool readIntoAt(int dirFd, const char* path, std::string& buffer, bool stopAtNewline) {
  buffer.clear();
  StringTarget target(buffer, stopAtNewline);
  return readPath(dirFd, path, target);
}

bool readInto(const std::string& path, std::string& buffer, bool stopAtNewline) {
  return readIntoAt(AT_FDCWD, path.c_str(), buffer, stopAtNewline);
}

}  // namespace

std::optional<std::size_t> preadWholeFile(int fd, std::vector<char>& buffer, std::size_t offset,
                                          ReadEnd end) {
  VectorTarget target(buffer, offset);
  if (!readLoop(fd, target, ReadMode{true, end == ReadEnd::FirstShortRead})) return std::nullopt;
  return target.end() - offset;
}

bool preadFileInto(int fd, std::string& buffer, ReadEnd end) {
  buffer.clear();
  StringTarget target(buffer, false);
  return readLoop(fd, target, ReadMode{true, end == ReadEnd::FirstShortRead});
}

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

std::optional<std::size_t> readWholeFileAt(int dirFd, const char* path, std::vector<char>& buffer,
                                           std::size_t offset) {
  VectorTarget target(buffer, offset);
  if (!readPath(dirFd, path, target)) return std::nullopt;
  return target.end() - offset;
}

namespace detail {

bool readFileChunks(const std::string& path, std::string& chunkBuffer, TextVisitor visit,
                    void* context) {
  if (chunkBuffer.empty()) chunkBuffer.resize(kReadChunk);
  ChunkTarget target(chunkBuffer, visit, context);
  return readPath(AT_FDCWD, path.c_str(), target);
}

bool forEachLineOfFile(const std::string& path, std::string& buffer, TextVisitor visit,
                       void* context) {
  buffer.clear();
  LineSplitter splitter{buffer, visit, context};
  char chunk[kReadChunk];
  auto take = [&](std::string_view piece) { return splitter.take(piece); };
  ChunkTarget lines(chunk, detail::visitThrough<decltype(take)&>, &take);
  const bool ok = readPath(AT_FDCWD, path.c_str(), lines);
  // A last line without a line feed counts, unless the bound cut it.
  if (!splitter.stopped && lines.total() < kMaxFileBytes && !buffer.empty()) visit(context, buffer);
  return ok;
}

}  // namespace detail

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

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool pathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace vantrel
