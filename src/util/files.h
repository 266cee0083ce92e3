#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantrel {

// No single file read takes more than this; real kernel files are far smaller,
// and it keeps a path to an endless file such as /dev/zero from exhausting memory.
inline constexpr std::size_t kMaxFileBytes = 16u * 1024u * 1024u;

std::string joinPath(std::string_view base, std::string_view name);
std::string lastPathComponent(std::string_view path);

// Entry names without "." and "..", in the order the directory yields them.
std::vector<std::string> listDirectory(const std::string& path);

// Reads the whole file into buffer (replacing its content) with open/read/close,
// in large reads, retrying on EINTR. False when the file cannot be opened or read.
// A FIFO without a writer reads as empty instead of blocking.
bool readFileInto(const std::string& path, std::string& buffer);
std::optional<std::string> readFile(const std::string& path);

// First line, trimmed; nothing when the file cannot be read or holds no bytes.
std::optional<std::string> readFirstLine(const std::string& path);
std::optional<std::uint64_t> readUnsignedFile(const std::string& path);

using KeyValueTable = std::unordered_map<std::string, std::uint64_t>;

// Lines of "Key: number [unit]" below procRoot/meminfo; the last line of a key wins.
KeyValueTable parseMeminfo(std::string_view content);
KeyValueTable readMeminfo(const std::string& procRoot);
std::uint64_t tableValue(const KeyValueTable& table, std::string_view key);

// The first word of procRoot/uptime as the kernel wrote it, or "0".
std::string parseUptime(std::string_view firstLine);
std::string readUptime(const std::string& procRoot);

// Whether path names an existing directory / anything (following links).
bool isDirectory(const std::string& path);
bool pathExists(const std::string& path);

}  // namespace vantrel
