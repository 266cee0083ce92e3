// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// Blanks here are exactly space, tab, carriage return and line feed.
std::string trim(std::string_view text);
std::string_view trimView(std::string_view text);

// The characters that would split or end a record line: tab, line feed and
// carriage return. The record writer turns each into a space as it appends a
// text field (RecordWriter::text), so no field can hold one.
inline bool isFieldBreak(char c) {
  return c == '\t' || c == '\n' || c == '\r';
}
inline void replaceFieldBreaks(char* begin, char* end) {
  for (char* c = begin; c != end; ++c) {
    if (isFieldBreak(*c)) *c = ' ';
  }
}

// The text trimmed, with its field breaks made spaces: for names whose
// surrounding blanks are no part of them, applied once where they are read.
std::string sanitizeField(std::string_view text);

std::string toLower(std::string_view text);

// Runs of characters other than space, \t, \n, \v, \f and \r.
std::vector<std::string> splitWhitespace(std::string_view text);
// The same without copying: views into text.
std::vector<std::string_view> splitWhitespaceViews(std::string_view text);
// Calls visit(word) for each word; stops early when visit returns false.
template <typename Visit>
void forEachWord(std::string_view text, Visit&& visit);

inline bool isWhitespace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');  // \t \n \v \f \r
}
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
bool isAllDigits(std::string_view text);

// The whole text must be the number: an optional single '+', in base 16 an
// optional 0x prefix, then at least one digit; no blanks, no wrap-around.
std::optional<std::uint64_t> parseUnsigned(std::string_view text, int base = 10);

// strtod in the C locale; the whole text must be consumed and the value finite.
std::optional<double> parseDouble(std::string_view text);

// Calls visit(line) for each line of content, without its line feed; a last
// line without a line feed counts, a final line feed starts no empty line.
// Stops early when visit returns false.
template <typename Visit>
void forEachLine(std::string_view content, Visit&& visit) {
  while (!content.empty()) {
    std::size_t newline = content.find('\n');
    std::string_view line = content.substr(0, newline);
    content = newline == std::string_view::npos ? std::string_view{} : content.substr(newline + 1);
    if (!visit(line)) return;
  }
}

template <typename Visit>
void forEachWord(std::string_view text, Visit&& visit) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && isWhitespace(text[i])) ++i;
    if (i == n) break;
    std::size_t start = i;
    while (i < n && !isWhitespace(text[i])) ++i;
    if (!visit(text.substr(start, i - start))) return;
  }
}

}  // namespace vantrel
