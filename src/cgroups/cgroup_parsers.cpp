// SPDX-License-Identifier: MIT
#include "cgroups/cgroup_parsers.h"

#include <algorithm>
#include <limits>

#include "util/text.h"

namespace vantrel {

namespace {

// Turns the text of a mounts file and of a group's cgroup.events, cpu.stat, io.stat and
// single-number files into values, opening no file itself. Text is split by forEachLine and
// forEachWord, whose callbacks return false to stop early; firstWords and forEachKeyedLine build
// on them. A value that does not parse is left absent or skipped, so one bad line does not discard
// the rest.
bool isOctalDigit(char c) {
  return c >= '0' && c <= '7';
}

// The mounts file writes a space, tab, line feed or backslash of a path as a
// backslash and three octal digits.
std::string unescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The bound admits an escape that ends the field. For \040 the value is 0 * 64 + 4 * 8 + 0 =
    // 32, a space.
    if (field[i] == '\\' && i + 3 < field.size() && isOctalDigit(field[i + 1]) &&
        isOctalDigit(field[i + 2]) && isOctalDigit(field[i + 3])) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      // Three octal digits reach 511, more than a byte holds, and a zero byte would cut the path
      // short as a C string. Such sequences are copied as they stand.
      if (value <= 0xff && value != 0) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  // Compared by subtraction, because a + b could wrap before it was tested.
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The first three words of a line, and how many of them there are.
struct FirstWords {
  // Views into the line, valid only as long as its text.
  std::string_view words[3];
  std::size_t count = 0;
};

FirstWords firstWords(std::string_view line) {
  FirstWords first;
  forEachWord(line, [&](std::string_view word) {
    first.words[first.count++] = word;
    // Stopping at the third word keeps the index inside the array, so a count of 3 means three or
    // more.
    return first.count < 3;
  });
  return first;
}

// Calls visit(key, value) for each line "key value" of a flat-keyed file.
template <typename Visit>
void forEachKeyedLine(std::string_view content, Visit&& visit) {
  forEachLine(content, [&](std::string_view line) {
    const FirstWords first = firstWords(line);
    // Lines with one word or more than two are skipped; a value that is no number still reaches
    // visit, as nullopt.
    if (first.count == 2) visit(first.words[0], parseUnsigned(first.words[1]));
    return true;
  });
}

}  // namespace

std::optional<std::string> firstCgroup2Mount(std::string_view mounts) {
  std::optional<std::string> found;
  forEachLine(mounts, [&](std::string_view line) {
    const FirstWords first = firstWords(line);
    if (first.count == 3 && first.words[2] == "cgroup2") found = unescapeMountField(first.words[1]);
    return !found;
  });
  return found;
}

std::optional<std::uint64_t> parsePopulated(std::string_view events) {
  std::optional<std::uint64_t> populated;
  forEachKeyedLine(events, [&](std::string_view key, std::optional<std::uint64_t> value) {
    // The first valid value wins; a line with 2 or with no number is passed over.
    if (key == "populated" && !populated && value && *value <= 1) populated = value;
  });
  return populated;
}

CpuStat parseCpuStat(std::string_view content) {
  CpuStat stat;
  forEachKeyedLine(content, [&](std::string_view key, std::optional<std::uint64_t> value) {
    // A repeated key overwrites the earlier value, even with nullopt.
    if (key == "usage_usec") stat.usage = value;
    if (key == "user_usec") stat.user = value;
    if (key == "system_usec") stat.system = value;
    if (key == "nr_throttled") stat.throttledCount = value;
    if (key == "throttled_usec") stat.throttledTime = value;
  });
  return stat;
}

std::optional<std::uint64_t> parseCounter(std::string_view content) {
  return parseUnsigned(trimView(content));
}

IoTotals parseIoStat(std::string_view content, std::span<const std::string> counted) {
  IoTotals totals;
  forEachLine(content, [&](std::string_view line) {
    bool first = true;
    bool counts = false;
    forEachWord(line, [&](std::string_view word) {
      if (first) {
        first = false;
        // Needs counted in the byte order of this comparison; an unsorted list would miss devices.
        // Returning false for an uncounted device skips the rest of its line.
        counts = std::binary_search(counted.begin(), counted.end(), word,
                                    [](std::string_view a, std::string_view b) { return a < b; });
        return counts;
      }
      const std::size_t equals = word.find('=');
      if (equals == std::string_view::npos) return true;
      const std::optional<std::uint64_t> value = parseUnsigned(word.substr(equals + 1));
      if (!value) return true;
      const std::string_view key = word.substr(0, equals);
      // With 8:0 counted, "8:0 rbytes=4096 wios=2" adds 4096 to readBytes and 2 to writes.
      if (key == "rbytes") totals.readBytes = saturatingAdd(totals.readBytes, *value);
      if (key == "wbytes") totals.writeBytes = saturatingAdd(totals.writeBytes, *value);
      if (key == "rios") totals.reads = saturatingAdd(totals.reads, *value);
      if (key == "wios") totals.writes = saturatingAdd(totals.writes, *value);
      return true;
    });
    return true;
  });
  return totals;
}

}  // namespace vantrel
