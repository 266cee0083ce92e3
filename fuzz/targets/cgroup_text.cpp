// SPDX-License-Identifier: MIT
// The control-group parsers and the pressure-line parser: the mounts file's
// first cgroup2 mount point, cgroup.events, cpu.stat, one-number files,
// io.stat summed over the counted disks, and pressure files, each checked
// against a plain reading of its rule. The input is cut into pieces at zero
// bytes: the text, then the counted devices (one a line).

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cgroups/cgroup_parsers.h"
#include "fuzz_check.h"
#include "reference.h"
#include "util/pressure.h"

namespace {

namespace ref = vantrel::reference;
using namespace vantrel;

bool decimal(std::string_view text) {
  if (text.size() > 24) return false;
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos) return ref::digitsOnly(text);
  return ref::digitsOnly(text.substr(0, point)) && ref::digitsOnly(text.substr(point + 1));
}

// The words of line's "key=value" pairs, the first value of a key kept.
std::map<std::string, std::string> pairs(const std::vector<std::string>& words, bool firstWins) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::size_t equals = words[i].find('=');
    if (equals == std::string::npos) continue;
    const std::string key = words[i].substr(0, equals);
    if (firstWins && out.count(key)) continue;
    out[key] = words[i].substr(equals + 1);
  }
  return out;
}

void checkPressure(std::string_view text) {
  std::optional<std::string> expected[2];
  for (const std::string& line : ref::lines(text)) {
    const std::vector<std::string> words = ref::words(line);
    if (words.empty() || (words[0] != "some" && words[0] != "full")) continue;
    // The parser keeps the last value of a key on its line.
    std::map<std::string, std::string> values = pairs(words, false);
    if (!decimal(values["avg10"]) || !decimal(values["avg60"]) || !decimal(values["avg300"]) ||
        !ref::unsignedOf(values["total"])) {
      continue;
    }
    std::optional<std::string>& slot = expected[words[0] == "some" ? 0 : 1];
    if (!slot) {
      slot = words[0] + " " + values["avg10"] + " " + values["avg60"] + " " + values["avg300"] +
             " " + values["total"];
    }
  }
  const auto lines = parsePressure(text);
  for (std::size_t i = 0; i < 2; ++i) {
    FUZZ_CHECK(lines[i].has_value() == expected[i].has_value());
    if (!lines[i]) continue;
    const PressureLine& line = *lines[i];
    for (std::string_view value : {line.kind, line.avg10, line.avg60, line.avg300, line.total})
      FUZZ_CHECK(fuzz::fieldSafe(value));
    FUZZ_CHECK(std::string(line.kind) + " " + std::string(line.avg10) + " " +
                   std::string(line.avg60) + " " + std::string(line.avg300) + " " +
                   std::string(line.total) ==
               *expected[i]);
  }
}

void checkCgroupFiles(std::string_view text, const std::vector<std::string>& counted) {
  // Flat-keyed files: lines of exactly two words.
  std::optional<std::uint64_t> populated;
  std::map<std::string, std::optional<std::uint64_t>> keyed;
  for (const std::string& line : ref::lines(text)) {
    const std::vector<std::string> words = ref::words(line);
    if (words.size() != 2) continue;
    const std::optional<std::uint64_t> value = ref::unsignedOf(words[1]);
    keyed[words[0]] = value;
    if (words[0] == "populated" && !populated && value && *value <= 1) populated = value;
  }
  FUZZ_CHECK(parsePopulated(text) == populated);
  const CpuStat cpu = parseCpuStat(text);
  FUZZ_CHECK(cpu.usage == (keyed.count("usage_usec") ? keyed["usage_usec"] : std::nullopt));
  FUZZ_CHECK(cpu.throttledTime ==
             (keyed.count("throttled_usec") ? keyed["throttled_usec"] : std::nullopt));
  FUZZ_CHECK(parseCounter(text) == ref::unsignedOf(ref::trim(text)));

  // io.stat: lines whose first word is a counted device, values by key.
  unsigned __int128 reads = 0;
  for (const std::string& line : ref::lines(text)) {
    const std::vector<std::string> words = ref::words(line);
    if (words.empty() || !std::binary_search(counted.begin(), counted.end(), words[0])) continue;
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::size_t equals = words[i].find('=');
      if (equals == std::string::npos || words[i].substr(0, equals) != "rios") continue;
      if (const auto value = ref::unsignedOf(words[i].substr(equals + 1))) reads += *value;
    }
  }
  const std::uint64_t expectedReads =
      reads > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(reads);
  FUZZ_CHECK(parseIoStat(text, counted).reads == expectedReads);
}

void checkMounts(std::string_view text) {
  const std::optional<std::string> mount = firstCgroup2Mount(text);
  std::optional<std::string> expectedRaw;
  for (const std::string& line : ref::lines(text)) {
    const std::vector<std::string> words = ref::words(line);
    if (words.size() >= 3 && words[2] == "cgroup2") {
      expectedRaw = words[1];
      break;
    }
  }
  FUZZ_CHECK(mount.has_value() == expectedRaw.has_value());
  // Undoing the escapes never lengthens the text.
  if (mount) FUZZ_CHECK(mount->size() <= expectedRaw->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> pieces = ref::cut(fuzz::asText(data, size), '\0');
  const std::string& text = pieces[0];
  std::vector<std::string> counted;
  if (pieces.size() > 1) counted = ref::lines(pieces[1]);
  std::sort(counted.begin(), counted.end());
  checkPressure(text);
  checkCgroupFiles(text, counted);
  checkMounts(text);
  return 0;
}
