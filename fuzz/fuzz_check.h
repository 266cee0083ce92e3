// SPDX-License-Identifier: MIT
#pragma once

// Shared by the fuzz targets: a check that stops the run with a report (so
// libFuzzer keeps the input as a crash) and the properties record fields need.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

namespace vantrel::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Text that can be written as one record field: no tab, line feed or
// carriage return.
inline bool fieldSafe(std::string_view text) {
  return text.find_first_of("\t\n\r") == std::string_view::npos;
}

// Field-safe and without blanks at either end, as sanitizeField leaves it.
inline bool sanitized(std::string_view text) {
  if (!fieldSafe(text)) return false;
  return text.empty() || (text.front() != ' ' && text.back() != ' ');
}

inline bool isWordChar(char c) {
  return c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r';
}

// A single word as splitWhitespace yields it: not empty, no whitespace.
inline bool isWord(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isWordChar(c)) return false;
  }
  return true;
}

// Cuts the input into pieces at a separator byte, for targets that take
// several texts at once.
inline std::string_view nextPiece(std::string_view& rest, char separator = '\0') {
  std::size_t at = rest.find(separator);
  std::string_view piece = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
  return piece;
}

}  // namespace vantrel::fuzz
