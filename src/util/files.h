// SPDX-License-Identifier: MIT
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "util/text.h"

namespace vantrel {

// No single file read takes more than this; real kernel files are far smaller,
// and it keeps a path to an endless file such as /dev/zero from exhausting memory.
inline constexpr std::size_t kMaxFileBytes = 16u * 1024u * 1024u;

std::string joinPath(std::string_view base, std::string_view name);
std::string lastPathComponent(std::string_view path);

// Entry names without "." and "..", in the order the directory yields them.
std::vector<std::string> listDirectory(const std::string& path);

// Every file is read through one read loop (files.cpp): open(2) with
// O_NONBLOCK, so that opening a FIFO without a writer does not hang, retrying
// on EINTR; reads until the end of the file, never taking one short read for
// it; at most kMaxFileBytes in all; a FIFO without data reads as empty, and an
// error fails the read only when no byte arrived before it (a directory gives
// EISDIR at once).

// The open the readers use. The caller closes the descriptor.
int openForReading(const std::string& path);
// The same relative to an open directory (AT_FDCWD for the working directory).
int openForReadingAt(int dirFd, const char* path);

// Where a read through a held descriptor ends: at the read that returns no
// byte, or already at the first read that does not fill its room. The kernel
// formats a file of one record (a process's stat file, meminfo, a sysfs
// attribute) whole into every read that has room for it; a file of many
// records (net/dev, net/route) may come a page at a time.
enum class ReadEnd { EndOfFile, FirstShortRead };

// Reads the file behind a held descriptor again, from offset 0 with pread, as
// readWholeFileAt and readFileInto read a path. Any read error fails the read.
std::optional<std::size_t> preadWholeFile(int fd, std::vector<char>& buffer, std::size_t offset,
                                          ReadEnd end);
bool preadFileInto(int fd, std::string& buffer, ReadEnd end);

// Reads the whole file into buffer (replacing its content), in large reads
// into a stack chunk so that a reused buffer is never zero-filled. False when
// the file cannot be opened or read.
bool readFileInto(const std::string& path, std::string& buffer);
std::optional<std::string> readFile(const std::string& path);

// First line, trimmed; nothing when the file cannot be read or holds no bytes.
// Reading stops at the read that brought the first line feed.
std::optional<std::string> readFirstLine(const std::string& path);
// The same into a buffer the caller keeps, so repeated reads allocate nothing;
// the view points into buffer.
std::optional<std::string_view> readFirstLineInto(const std::string& path, std::string& buffer);
// The same for a path relative to an open directory.
std::optional<std::string_view> readFirstLineAt(int dirFd, const char* path, std::string& buffer);

// Reads the whole file at path (relative paths from the directory dirFd) into
// buffer from offset on, reading straight into the buffer and growing it when
// the file does not fit (by at most kMaxFileBytes past offset); the buffer
// never shrinks, so a reused one costs no allocation once it is large enough.
// The number of bytes read, or nothing when the file cannot be opened or read.
std::optional<std::size_t> readWholeFileAt(int dirFd, const char* path, std::vector<char>& buffer,
                                           std::size_t offset);

// Hands the file's bytes in order to visit(chunk), one read at a time into
// chunkBuffer (at most its size each), until the file ends or visit returns
// false, for large files that are scanned and not kept. False when the file
// cannot be opened or read.
template <typename Visit>
bool readFileChunks(const std::string& path, std::string& chunkBuffer, Visit&& visit);

// Calls visit(line) for each line of the file, split as forEachLine splits a
// whole text, reading the file in pieces and carrying a line cut by a piece's
// end in buffer (which the caller may keep), so a large file is never held
// whole. A line cut by the kMaxFileBytes bound is left out. Stops early when
// visit returns false. False when the file cannot be opened or read.
template <typename Visit>
bool forEachLineOfFile(const std::string& path, std::string& buffer, Visit&& visit);

std::optional<std::uint64_t> readUnsignedFile(const std::string& path);

using KeyValueTable = std::unordered_map<std::string, std::uint64_t>;

// Lines of "Key: number [unit]" below procRoot/meminfo; the last line of a key wins.
KeyValueTable parseMeminfo(std::string_view content);
// Calls visit(key, value) for each well-formed meminfo line, in file order:
// the key is the first word less one trailing ':', the value the leading
// digits of the second word (lines without them are skipped).
template <typename Visit>
void forEachMeminfoEntry(std::string_view content, Visit&& visit);
KeyValueTable readMeminfo(const std::string& procRoot);
std::uint64_t tableValue(const KeyValueTable& table, std::string_view key);

// The first word of procRoot/uptime as the kernel wrote it, or "0".
std::string parseUptime(std::string_view firstLine);
std::string readUptime(const std::string& procRoot);

// Whether path names an existing directory / anything (following links).
bool isDirectory(const std::string& path);
bool pathExists(const std::string& path);

namespace detail {
// A visitor passed through the non-template readers: context is the caller's
// function object.
using TextVisitor = bool (*)(void* context, std::string_view text);
template <typename Visit>
bool visitThrough(void* context, std::string_view text) {
  return static_cast<bool>((*static_cast<std::remove_reference_t<Visit>*>(context))(text));
}
template <typename Visit>
void* contextOf(Visit& visit) {
  return const_cast<void*>(static_cast<const void*>(&visit));
}
bool readFileChunks(const std::string& path, std::string& chunkBuffer, TextVisitor visit,
                    void* context);
bool forEachLineOfFile(const std::string& path, std::string& buffer, TextVisitor visit,
                       void* context);
}  // namespace detail

template <typename Visit>
bool readFileChunks(const std::string& path, std::string& chunkBuffer, Visit&& visit) {
  return detail::readFileChunks(path, chunkBuffer, detail::visitThrough<Visit>,
                                detail::contextOf(visit));
}

template <typename Visit>
bool forEachLineOfFile(const std::string& path, std::string& buffer, Visit&& visit) {
  return detail::forEachLineOfFile(path, buffer, detail::visitThrough<Visit>,
                                   detail::contextOf(visit));
}

template <typename Visit>
void forEachMeminfoEntry(std::string_view content, Visit&& visit) {
  forEachLine(content, [&](std::string_view line) {
    std::string_view key;
    std::string_view valueWord;
    int index = 0;
    forEachWord(line, [&](std::string_view word) {
      (index++ == 0 ? key : valueWord) = word;
      return index < 2;
    });
    if (valueWord.empty()) return true;
    std::uint64_t value = 0;
    auto [end, error] =
        std::from_chars(valueWord.data(), valueWord.data() + valueWord.size(), value);
    if (error != std::errc{} || end == valueWord.data()) return true;
    if (endsWith(key, ":")) key.remove_suffix(1);
    visit(key, value);
    return true;
  });
}

}  // namespace vantrel
