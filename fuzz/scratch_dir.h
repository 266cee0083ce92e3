// SPDX-License-Identifier: MIT
#pragma once

// A private temporary directory per fuzzing process for the targets that build
// files: made on first use and removed when the process exits. A process that
// dies on a finding cannot clean up (libFuzzer leaves with _Exit), so the
// directory carries its process ID and the next process removes those of
// processes that are gone.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vantrel::fuzz {

namespace detail {
inline std::string& scratchPath() {
  static std::string path;
  return path;
}
inline void removeScratch() {
  std::error_code ignored;
  if (!scratchPath().empty()) std::filesystem::remove_all(scratchPath(), ignored);
}
inline constexpr std::string_view kScratchPrefix = "vantrel-fuzz-";

// Directories vantrel-fuzz-<pid>-* of processes that no longer exist.
inline void removeLeftovers(const std::filesystem::path& temp) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(temp, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, kScratchPrefix.size(), kScratchPrefix) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + kScratchPrefix.size(), &end, 10);
    if (pid <= 0 || *end != '-') continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      std::filesystem::remove_all(entry.path(), ignored);
  }
}
}  // namespace detail

inline const std::filesystem::path& scratchDir() {
  static const std::filesystem::path path = [] {
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    detail::removeLeftovers(temp);
    std::string pattern =
        (temp / (std::string(detail::kScratchPrefix) + std::to_string(::getpid()) + "-XXXXXX"))
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    detail::scratchPath() = pattern;
    std::atexit(detail::removeScratch);
    return std::filesystem::path(pattern);
  }();
  return path;
}

// Empties the scratch directory (keeping it) for the next input.
inline void clearScratch() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(scratchDir(), ignored))
    std::filesystem::remove_all(entry.path(), ignored);
}

inline void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace vantrel::fuzz
