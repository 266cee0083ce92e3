// SPDX-License-Identifier: MIT
// The system snapshot's parsers over arbitrary proc and sys texts: loadavg,
// the cpu and single-count lines of stat, vmstat, and a
// block device's stat line. Every line of the input goes through each of
// them. What they return is written into record fields as it is, so every
// field must be a word, and every count digits or "-1".

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "resources/resource_parsers.h"
#include "system/system_parsers.h"
#include "util/text.h"

namespace {

using namespace vantrel;

// Splits each line into words on its own and requires the parsers to hand back exactly those
// words, whichever format the line resembles. The cpu and disk parsers are held to an exact rule
// for which lines they accept; the load, stat and vmstat parsers are checked only on lines they do
// accept. The two network parsers are compared with each other instead of with the words.
bool isCountField(std::string_view field) {
  return field == "-1" || isAllDigits(field);
}

bool isDecimal(std::string_view text) {
  // Splits at the first point, so "0.25" passes and "1.2.3" fails on its second half "2.3".
  const std::size_t point = text.find('.');
  return point != std::string_view::npos && isAllDigits(text.substr(0, point)) &&
         isAllDigits(text.substr(point + 1));
}

void checkLine(std::string_view line) {
  const std::vector<std::string_view> words = splitWhitespaceViews(line);

  if (const auto load = parseLoadAverages(line)) {
    FUZZ_CHECK(words.size() >= 5);
    FUZZ_CHECK(load->avg1 == words[0] && load->avg5 == words[1] && load->avg15 == words[2]);
    FUZZ_CHECK(isDecimal(load->avg1) && isDecimal(load->avg5) && isDecimal(load->avg15));
    // The fourth word holds both counts: "2/345" must give 2 and 345, and joining them again shows
    // that nothing was dropped.
    FUZZ_CHECK(std::string(load->runnable) + "/" + std::string(load->tasks) == words[3]);
    FUZZ_CHECK(isAllDigits(load->runnable) && isAllDigits(load->tasks));
    FUZZ_CHECK(load->lastPid == words[4] && isAllDigits(load->lastPid));
  }

  const auto modes = parseCpuModesLine(line);
  // Checked in both directions: the cpu name alone decides, so a line with no ticks after it must
  // still be accepted.
  FUZZ_CHECK(modes.has_value() == (!words.empty() && isCpuLineName(words[0])));
  if (modes) {
    FUZZ_CHECK(modes->name == words[0]);
    for (std::size_t k = 0; k < kCpuModes; ++k) {
      // Word 0 is the name, so mode k sits in word k + 1. A missing or non-numeric word becomes
      // "-1": "cpu 10 x" gives 10, then "-1" for the rest.
      const std::string_view expected =
          k + 1 < words.size() && isAllDigits(words[k + 1]) ? words[k + 1] : "-1";
      FUZZ_CHECK(modes->ticks[k] == expected);
    }
  }

  if (const auto value = parseStatValueLine(line)) {
    FUZZ_CHECK(words.size() >= 2 && value->name == words[0] && value->value == words[1]);
    FUZZ_CHECK(isAllDigits(value->value));
    // Only intr and softirq may carry more words, since their total is followed by a count per
    // source.
    FUZZ_CHECK(words.size() == 2 || value->name == "intr" || value->name == "softirq");
    FUZZ_CHECK(!isCpuLineName(value->name));
  }

  if (const auto value = parseVmstatLine(line)) {
    FUZZ_CHECK(words.size() == 2 && value->name == words[0] && value->value == words[1]);
    // The check above ties the value to a word of the line, so front() has a character to read.
    // One leading minus is allowed.
    const std::string_view digits =
        value->value.front() == '-' ? value->value.substr(1) : value->value;
    FUZZ_CHECK(isAllDigits(digits));
  }

  const auto disk = parseDiskStatLine(line);
  FUZZ_CHECK(disk.has_value() == (words.size() >= kOldestDiskStatColumns));
  if (disk) {
    for (std::size_t k = 0; k < kDiskStatColumns; ++k) {
      // A shorter line from an older kernel is accepted too, so columns past its end must still
      // hold a count field.
      FUZZ_CHECK(isCountField((*disk)[k]));
      if (k < words.size() && isAllDigits(words[k])) FUZZ_CHECK((*disk)[k] == words[k]);
    }
  }

  if (const auto interface = parseNetDevCounters(line)) {
    const auto counters = parseNetDevLine(line);
    FUZZ_CHECK(counters && counters->name == interface->name);
    FUZZ_CHECK(counters->received == interface->counters[0]);
    // Eight receive columns come first in a network device line, which puts the transmitted bytes
    // at index 8.
    FUZZ_CHECK(counters->transmitted == interface->counters[8]);
    for (std::string_view counter : interface->counters) FUZZ_CHECK(fuzz::isWord(counter));
  } else {
    // Both parsers must refuse the same lines.
    FUZZ_CHECK(!parseNetDevLine(line));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  forEachLine(fuzz::asText(data, size), [](std::string_view line) {
    checkLine(line);
    return true;
  });
  return 0;
}
