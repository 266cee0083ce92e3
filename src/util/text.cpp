// SPDX-License-Identifier: MIT
#include "util/text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vantrel {

namespace {

// Trims, splits, compares and parses short texts. Results that are views point into the caller's
// text, which has to outlive them, and the number parsers answer nothing instead of a partial
// value. Blanks here leave out \v and \f, which forEachWord does take as separators, so trimming
// and splitting differ on those two.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int digitValue(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base != 16) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view trimView(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string trim(std::string_view text) {
  return std::string(trimView(text));
}

std::string sanitizeField(std::string_view text) {
  // Trimming first leaves a non-blank character at either end, which the
  // replacement cannot turn into a blank.
  std::string result(trimView(text));
  replaceFieldBreaks(result.data(), result.data() + result.size());
  return result;
}

// Changes ASCII letters alone; the bytes of multi-byte UTF-8 characters pass through untouched.
std::string toLower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::vector<std::string_view> splitWhitespaceViews(std::string_view text) {
  std::vector<std::string_view> words;
  forEachWord(text, [&](std::string_view word) {
    words.push_back(word);
    return true;
  });
  return words;
}

std::vector<std::string> splitWhitespace(std::string_view text) {
  std::vector<std::string> words;
  forEachWord(text, [&](std::string_view word) {
    words.emplace_back(word);
    return true;
  });
  return words;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr cuts the count to what text holds, so a text shorter than prefix simply compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The size test has to come first: for a shorter text the subtraction would wrap and substr
  // would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isAllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text, int base) {
  if (text.empty() || text[0] == '-') return std::nullopt;
  std::size_t p = text[0] == '+' ? 1 : 0;
  if (base == 16 && p + 1 < text.size() && text[p] == '0' &&
      (text[p + 1] == 'x' || text[p + 1] == 'X')) {
    p += 2;
  }
  // Catches "+" and a bare "0x", where no digit is left after the prefix.
  if (p >= text.size()) return std::nullopt;
  const std::uint64_t ubase = static_cast<std::uint64_t>(base);
  std::uint64_t value = 0;
  // In base 16, "0x1F" goes from 1 to 1 * 16 + 15 = 31.
  for (; p < text.size(); ++p) {
    int digit = digitValue(text[p], base);
    if (digit < 0) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(digit);
    // value * base + d beyond 64 bits: no wrap-around (and no division per digit).
    if (__builtin_mul_overflow(value, ubase, &value) || __builtin_add_overflow(value, d, &value))
      return std::nullopt;
  }
  return value;
}

std::optional<double> parseDouble(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // strtod stops at the first zero byte, so text holding one can never be
  // consumed whole.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // strtod needs a terminating zero, which a view does not promise.
  std::string copy(text);
  char* end = nullptr;
  // strtod does not clear errno on success, so an old ERANGE would otherwise reject a good number.
  errno = 0;
  double value = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str() || end != copy.c_str() + copy.size()) return std::nullopt;
  // "inf" and "nan" parse without ERANGE; the finite test is what rejects them.
  if (errno == ERANGE || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace vantrel
