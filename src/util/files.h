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

// open(2) for reading, retrying on EINTR; O_NONBLOCK so that opening a FIFO
// without a writer does not hang. The caller closes the descriptor.
int openForReading(const std::string& path);
// The same relative to an open directory (AT_FDCWD for the working directory).
int openForReadingAt(int dirFd, const char* path);

// Reads the whole file into buffer (replacing its content) with open/read/close,
// in large reads, retrying on EINTR. False when the file cannot be opened or read.
// A FIFO without a writer reads as empty instead of blocking.
bool readFileInto(const std::string& path, std::string& buffer);
std::optional<std::string> readFile(const std::string& path);

// First line, trimmed; nothing when the file cannot be read or holds no bytes.
std::optional<std::string> readFirstLine(const std::string& path);
// The same into a buffer the caller keeps, so repeated reads allocate nothing;
// the view points into buffer.
std::optional<std::string_view> readFirstLineInto(const std::string& path, std::string& buffer);
// The same for a path relative to an open directory.
std::optional<std::string_view> readFirstLineAt(int dirFd, const char* path, std::string& buffer);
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

// Calls visit(line) for each line of the file, split as forEachLine splits a
// whole text, reading the file in pieces through buffer (which the caller may
// keep), so a large file is never held whole. At most kMaxFileBytes are read,
// and a line cut by that bound is left out. Stops early when visit returns
// false. False when the file cannot be opened or its first read fails.
template <typename Visit>
bool forEachLineOfFile(const std::string& path, std::string& buffer, Visit&& visit);

using LineVisitor = bool (*)(void* context, std::string_view line);
bool forEachLineOfFile(const std::string& path, std::string& buffer, LineVisitor visit,
                       void* context);

template <typename Visit>
bool forEachLineOfFile(const std::string& path, std::string& buffer, Visit&& visit) {
  using Function = std::remove_reference_t<Visit>;
  return forEachLineOfFile(
      path, buffer,
      [](void* context, std::string_view line) -> bool {
        return (*static_cast<Function*>(context))(line);
      },
      const_cast<void*>(static_cast<const void*>(&visit)));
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
