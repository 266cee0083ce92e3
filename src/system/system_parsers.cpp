// SPDX-License-Identifier: MIT
#include "system/system_parsers.h"

#include "resources/resource_parsers.h"
#include "util/text.h"

namespace vantrel {

namespace {

constexpr std::string_view kMissing = "-1";

// Digits, a point and digits, as the kernel writes its averages ("0.05").
bool isDecimalText(std::string_view text) {
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos) return false;
  return isAllDigits(text.substr(0, point)) && isAllDigits(text.substr(point + 1));
}

// The first N words of text and how many it has, counted up to N + 1.
template <std::size_t N>
std::size_t leadingWords(std::string_view text, std::array<std::string_view, N>& words) {
  std::size_t count = 0;
  forEachWord(text, [&](std::string_view word) {
    if (count < N) words[count] = word;
    ++count;
    return count <= N;
  });
  return count;
}

}  // namespace

std::string_view countOrMinusOne(std::string_view word) {
  return isAllDigits(word) ? word : kMissing;
}

std::optional<LoadAverages> parseLoadAverages(std::string_view line) {
  std::array<std::string_view, 5> words{};
  if (leadingWords(line, words) < words.size()) return std::nullopt;
  const std::size_t slash = words[3].find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  LoadAverages load{words[0], words[1], words[2], words[3].substr(0, slash),
                    words[3].substr(slash + 1), words[4]};
  if (!isDecimalText(load.avg1) || !isDecimalText(load.avg5) || !isDecimalText(load.avg15) ||
      !isAllDigits(load.runnable) || !isAllDigits(load.tasks) || !isAllDigits(load.lastPid)) {
    return std::nullopt;
  }
  return load;
}

std::optional<CpuModes> parseCpuModesLine(std::string_view line) {
  std::array<std::string_view, kCpuModes + 1> words{};
  const std::size_t count = leadingWords(line, words);
  if (count == 0 || !isCpuLineName(words[0])) return std::nullopt;
  CpuModes modes;
  modes.name = words[0];
  for (std::size_t k = 0; k < kCpuModes; ++k) modes.ticks[k] = countOrMinusOne(words[k + 1]);
  return modes;
}

std::optional<KernelValue> parseStatValueLine(std::string_view line) {
  std::array<std::string_view, 3> words{};
  const std::size_t count = leadingWords(line, words);
  if (count < 2 || !isAllDigits(words[1])) return std::nullopt;
  // intr and softirq: the total, then one count per interrupt or kind.
  const bool totalFirst = words[0] == "intr" || words[0] == "softirq";
  if (!totalFirst && (count != 2 || isCpuLineName(words[0]))) return std::nullopt;
  return KernelValue{words[0], words[1]};
}

namespace {

// Digits with at most a leading minus sign.
bool isSignedCount(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<KernelValue> parseVmstatLine(std::string_view line) {
  // The kernel writes a name, one blank and the value: checked in one pass,
  // the general split below for every other shape.
  std::size_t blank = 0;
  while (blank < line.size() && !isWhitespace(line[blank])) ++blank;
  if (blank > 0 && blank < line.size() && line[blank] == ' ') {
    const std::string_view value = line.substr(blank + 1);
    if (isSignedCount(value)) return KernelValue{line.substr(0, blank), value};
  }
  std::array<std::string_view, 2> words{};
  if (leadingWords(line, words) != 2 || !isSignedCount(words[1])) return std::nullopt;
  return KernelValue{words[0], words[1]};
}

std::optional<DiskStat> parseDiskStatLine(std::string_view line) {
  std::array<std::string_view, kDiskStatColumns> words{};
  if (leadingWords(line, words) < kOldestDiskStatColumns) return std::nullopt;
  for (std::string_view& word : words) word = countOrMinusOne(word);
  return words;
}

}  // namespace vantrel
