// SPDX-License-Identifier: MIT
#include "util/pressure.h"

#include "util/text.h"

namespace vantrel {

namespace {

// Digits, optionally a point and more digits: how the kernel writes a share
// (at most 100.00; a longer text is no share at all).
bool isDecimal(std::string_view text) {
  if (text.size() > 24) return false;
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos) return isAllDigits(text);
  return isAllDigits(text.substr(0, point)) && isAllDigits(text.substr(point + 1));
}

std::optional<PressureLine> parseLine(std::string_view line) {
  PressureLine parsed;
  bool first = true;
  forEachWord(line, [&](std::string_view word) {
    if (first) {
      parsed.kind = word;
      first = false;
      return true;
    }
    // Split at the first '='. A word without one is passed over, and returning true goes on to the
    // next word, where false would end the walk.
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos) return true;
    const std::string_view key = word.substr(0, equals);
    const std::string_view value = word.substr(equals + 1);
    // An unknown key is ignored, and a key given twice keeps its later value.
    if (key == "avg10") parsed.avg10 = value;
    if (key == "avg60") parsed.avg60 = value;
    if (key == "avg300") parsed.avg300 = value;
    if (key == "total") parsed.total = value;
    return true;
  });
  if (parsed.kind != "some" && parsed.kind != "full") return std::nullopt;
  // A missing total leaves an empty view, which parseUnsigned refuses for want of a digit. The
  // parsed number serves only as the check; the text itself is what is handed on.
  if (!isDecimal(parsed.avg10) || !isDecimal(parsed.avg60) || !isDecimal(parsed.avg300) ||
      !parseUnsigned(parsed.total)) {
    return std::nullopt;
  }
  return parsed;
}

}  // namespace

// The returned views point into content, so its buffer must outlive them and stay unchanged.
std::array<std::optional<PressureLine>, 2> parsePressure(std::string_view content) {
  std::array<std::optional<PressureLine>, 2> lines;
  forEachLine(content, [&](std::string_view line) {
    std::optional<PressureLine> parsed = parseLine(line);
    if (!parsed) return true;
    // The kind picks the slot, not the line's place in the file: a lone "full" line fills lines[1]
    // and leaves lines[0] empty.
    std::optional<PressureLine>& slot = lines[parsed->kind == "some" ? 0 : 1];
    if (!slot) slot = parsed;
    return true;
  });
  return lines;
}

}  // namespace vantrel
