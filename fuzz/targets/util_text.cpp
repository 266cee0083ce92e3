// SPDX-License-Identifier: MIT
// trim, sanitizeField, toLower and the word splitters: what each promises for
// every input, including the field safety of sanitizeField.

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "util/files.h"
#include "util/text.h"

namespace {

// The reference set of blanks for trim: these four characters and no others.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  const std::string_view text = fuzz::asText(data, size);

  const std::string trimmed = trim(text);
  FUZZ_CHECK(trimmed == trimView(text));
  // The result must be one unbroken stretch of the input. An empty result is found in any text, so
  // that case needs the separate check below that everything was blank.
  FUZZ_CHECK(text.find(trimmed) != std::string_view::npos);
  FUZZ_CHECK(trimmed.empty() || (!isBlank(trimmed.front()) && !isBlank(trimmed.back())));
  if (trimmed.empty()) {
    for (char c : text) FUZZ_CHECK(isBlank(c));
  }

  const std::string safe = sanitizeField(text);
  FUZZ_CHECK(fuzz::sanitized(safe));
  // Cleaning may drop or replace bytes but never lengthen the text, and cleaning a second time
  // must change nothing.
  FUZZ_CHECK(safe.size() <= text.size());
  FUZZ_CHECK(sanitizeField(safe) == safe);

  const std::string lower = toLower(text);
  FUZZ_CHECK(lower.size() == text.size());
  // Only A to Z change; every other byte, including those above 127, must come through as it was.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    FUZZ_CHECK(lower[i] == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c));
  }

  // The words, joined, are the text without its whitespace.
  const std::vector<std::string> words = splitWhitespace(text);
  const std::vector<std::string_view> views = splitWhitespaceViews(text);
  // Equal counts have to be established first, since the loop indexes views by the size of words.
  FUZZ_CHECK(words.size() == views.size());
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    FUZZ_CHECK(fuzz::isWord(words[i]));
    FUZZ_CHECK(words[i] == views[i]);
    joined += words[i];
  }
  std::string compact;
  for (char c : text) {
    if (fuzz::isWordChar(c)) compact.push_back(c);
  }
  FUZZ_CHECK(joined == compact);

  std::size_t visited = 0;
  // Returning false ends the walk. With five words the first call returns true, the second false,
  // and visited stays at 2; a text with one word ends at 1.
  forEachWord(text, [&](std::string_view word) {
    FUZZ_CHECK(visited < words.size() && word == words[visited]);
    return ++visited < 2;
  });
  FUZZ_CHECK(visited == std::min<std::size_t>(words.size(), 2));

  FUZZ_CHECK(isAllDigits(text) ==
             (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos));
  // Cuts the text in two, so five characters give a head of two and a tail of three. An empty text
  // must start and end with the empty text.
  const std::string_view head = text.substr(0, text.size() / 2);
  FUZZ_CHECK(startsWith(text, head) && endsWith(text, text.substr(head.size())));
  // Paths: exactly one slash is added or removed between base and name.
  std::string_view rest = text;
  // The part before the first zero byte is the base and all the rest the name; without a zero byte
  // the name is empty.
  const std::string_view base = fuzz::nextPiece(rest);
  const std::string_view name = rest;
  std::string joined2;
  // The empty cases come first because back() and front() may not be called on an empty view. They
  // also add no slash: an empty side leaves the other unchanged.
  if (base.empty()) {
    joined2 = name;
  } else if (name.empty()) {
    joined2 = base;
  } else if (base.back() == '/' && name.front() == '/') {
    // Only one slash is dropped: "a/" and "//b" give "a//b".
    joined2 = std::string(base) + std::string(name.substr(1));
  } else if (base.back() == '/' || name.front() == '/') {
    joined2 = std::string(base) + std::string(name);
  } else {
    joined2 = std::string(base) + "/" + std::string(name);
  }
  FUZZ_CHECK(joinPath(base, name) == joined2);
  // A text without a slash is its own last component, and one ending in a slash has an empty one.
  const std::size_t slash = text.rfind('/');
  FUZZ_CHECK(lastPathComponent(text) ==
             (slash == std::string_view::npos ? text : text.substr(slash + 1)));
  return 0;
}
