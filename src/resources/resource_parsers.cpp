// SPDX-License-Identifier: MIT
#include "resources/resource_parsers.h"

#include <array>
#include <limits>

#include "util/cpu_columns.h"
#include "util/files.h"
#include "util/record_writer.h"
#include "util/text.h"

namespace vantrel {

namespace {

// The first words of a line, at most N of them, and how many it has (counted
// up to N + 1, which is enough to tell "more than N").
template <std::size_t N>
struct LeadingWords {
  // Places past the last word found stay empty views.
  std::array<std::string_view, N> words{};
  // Can be N + 1, one more than words holds, so test it before using it as an index.
  std::size_t count = 0;
};

template <std::size_t N>
LeadingWords<N> leadingWords(std::string_view text) {
  LeadingWords<N> result;
  forEachWord(text, [&](std::string_view word) {
    // The word after the N-th is counted but not stored, and returning false ends the scan there:
    // a line of 1000 words costs no more than one of N + 1.
    if (result.count < N) result.words[result.count] = word;
    ++result.count;
    return result.count <= N;
  });
  return result;
}

// The byte counters among those after the interface name of a net/dev line.
constexpr std::size_t kReceivedBytesColumn = 0;
// The eight received counters take columns 0 to 7, so the transmitted ones start at 8.
constexpr std::size_t kTransmittedBytesColumn = 8;

bool isKernelInterfaceName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 4 keeps the zero byte in the set; taken as a plain C string, the literal
  // would end before it.
  return name.find_first_of(std::string_view("/\t\r\0", 4)) == std::string_view::npos;
}

// v rounded half away from zero, or 0 when that is no signed 32-bit number
// (converting it would be undefined).
std::int32_t roundedToInt32(double value) {
  double whole = roundHalfAwayFromZero(value);
  constexpr double kLowest = static_cast<double>(std::numeric_limits<std::int32_t>::min());
  constexpr double kHighest = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  // Written as a negated range test so that NaN, which fails both comparisons, gives 0 as well.
  // Both limits are exact as doubles.
  if (!(whole >= kLowest && whole <= kHighest)) return 0;
  return static_cast<std::int32_t>(whole);
}

// A lowest of 0 means none yet, so only positive candidates may be passed in: a 0 would be
// overwritten by whatever comes next.
void keepLowest(std::int32_t& lowest, std::int32_t candidate) {
  if (lowest == 0 || candidate < lowest) lowest = candidate;
}

}  // namespace

bool isCpuLineName(std::string_view word) {
  if (!startsWith(word, "cpu")) return false;
  // "cpu" leaves an empty rest and "cpu12" leaves "12", both accepted; "cpux" leaves "x" and is
  // refused.
  std::string_view number = word.substr(3);
  return number.empty() || isAllDigits(number);
}

std::optional<CpuTimes> parseCpuTimesLine(std::string_view line, std::size_t minimumCounters) {
  // Words after the steal column are not stored. The count stops at kStealColumn + 2, so a
  // minimumCounters above kStealColumn + 1 refuses every line.
  auto words = leadingWords<kStealColumn + 1>(line);
  // The empty line has to be ruled out first: count is unsigned, and count - 1 below would wrap
  // round to a huge number.
  if (words.count == 0 || !isCpuLineName(words.words[kCpuNameColumn])) return std::nullopt;
  if (words.count - 1 < minimumCounters) return std::nullopt;
  std::uint64_t column[kStealColumn + 1] = {};
  for (std::size_t k = kUserColumn; k <= kStealColumn && k < words.count; ++k) {
    column[k] = parseUnsigned(words.words[k], 10).value_or(0);
  }
  CpuTimes times;
  times.name = words.words[kCpuNameColumn];
  for (std::size_t k = kUserColumn; k <= kStealColumn; ++k) times.total += column[k];
  // Idle time is part of total too, so busy time is total - idle. For "cpu 10 0 5 80 5 0 0 0"
  // total is 100 and idle is 85.
  times.idle = column[kIdleColumn] + column[kIowaitColumn];
  return times;
}

MemoryCounters parseMemoryCounters(std::string_view meminfo) {
  MemoryCounters counters;
  std::uint64_t cached = 0;
  std::uint64_t reclaimable = 0;
  forEachMeminfoEntry(meminfo, [&](std::string_view key, std::uint64_t value) {
    if (key == "MemTotal") {
      counters.total = value;
    } else if (key == "MemAvailable") {
      counters.available = value;
    } else if (key == "SwapTotal") {
      counters.swapTotal = value;
    } else if (key == "SwapFree") {
      counters.swapFree = value;
    } else if (key == "Cached") {
      cached = value;
    } else if (key == "SReclaimable") {
      reclaimable = value;
    }
  });
  // Added only after the scan: the two lines may come in either order, and a repeated key replaces
  // its value instead of being counted twice.
  counters.cache = cached + reclaimable;
  return counters;
}

std::optional<TaskCounts> parseTaskCounts(std::string_view loadavgLine) {
  auto words = leadingWords<4>(loadavgLine);
  if (words.count < 4) return std::nullopt;
  std::string_view word = words.words[3];
  std::size_t slash = word.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // For "0.10 0.20 0.30 2/345 6789" the fourth word gives runnable "2" and total "345", both
  // passed on as text.
  return TaskCounts{word.substr(0, slash), word.substr(slash + 1)};
}

std::optional<DefaultRoute> parseDefaultRouteLine(std::string_view line) {
  auto words = leadingWords<8>(line);
  if (words.count < 8) return std::nullopt;
  const auto& w = words.words;
  // Compared as text, so exactly eight zeros are needed. The words used are 0 interface, 1
  // destination, 3 flags, 6 metric and 7 mask; flags "0003" have bit 0 set and pass, "0002" do
  // not.
  if (w[1] != "00000000" || w[7] != "00000000") return std::nullopt;
  auto flags = parseUnsigned(w[3], 16);
  auto metric = parseUnsigned(w[6], 10);
  if (!flags || !metric || (*flags & 1u) == 0) return std::nullopt;
  return DefaultRoute{w[0], *metric};
}

std::string_view findDefaultRouteInterface(std::string_view routeContent) {
  std::uint64_t bestMetric = std::numeric_limits<std::uint64_t>::max();
  std::string_view best;
  // The heading is dropped by its position, whatever it says.
  bool heading = true;
  forEachLine(routeContent, [&](std::string_view line) {
    if (heading) {
      heading = false;
      return true;
    }
    auto route = parseDefaultRouteLine(line);
    // The strict comparison keeps the first of equal metrics: with 600, 100 and 100 in that order,
    // the second route wins.
    if (route && route->metric < bestMetric) {
      bestMetric = route->metric;
      best = route->interfaceName;
    }
    return true;
  });
  return best;
}

std::optional<InterfaceLine> parseNetDevCounters(std::string_view line) {
  // Split at the colon and not at blanks, because the first counter may follow it directly, as in
  // "eth0:123".
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = trimView(line.substr(0, colon));
  if (name == "lo" || !isKernelInterfaceName(name)) return std::nullopt;
  auto words = leadingWords<kNetDevCounters>(line.substr(colon + 1));
  // A line with more counters has a count of 17 and is accepted with its first 16.
  if (words.count < kNetDevCounters) return std::nullopt;
  return InterfaceLine{name, words.words};
}

std::optional<InterfaceCounters> parseNetDevLine(std::string_view line) {
  // Leaves the choice of lines to parseNetDevCounters, so both functions refuse the same ones.
  auto interface = parseNetDevCounters(line);
  if (!interface) return std::nullopt;
  return InterfaceCounters{interface->name, interface->counters[kReceivedBytesColumn],
                           interface->counters[kTransmittedBytesColumn]};
}

std::int32_t memorySpeedCandidate(std::string_view key, std::string_view value) {
  if (endsWith(key, "_SPEED_MTS")) {
    // A value past the field's range is no rate: truncating it would invent a
    // plausible one (4294970496 would read as 3200).
    auto rate = parseUnsigned(value, 10);
    if (!rate || *rate > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return 0;
    return static_cast<std::int32_t>(*rate);
  }
  if (endsWith(key, "_SPEED_GTS")) {
    auto rate = parseDouble(value);
    if (!rate) return 0;
    // Rounded because the product of a decimal fraction can land just beside the whole number; 6.4
    // GT/s gives 6400.
    return roundedToInt32(*rate * 1000.0);
  }
  return 0;
}

std::int32_t parseMemorySpeedMts(std::string_view udevContent) {
  std::int32_t configured = 0;
  std::int32_t rated = 0;
  forEachLine(udevContent, [&](std::string_view line) {
    if (startsWith(line, "E:")) line.remove_prefix(2);
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return true;
    std::string_view key = line.substr(0, equals);
    std::int32_t rate = memorySpeedCandidate(key, line.substr(equals + 1));
    // Drops keys that are no speed as well as unusable values, and so keeps 0 free as the "none
    // yet" mark of keepLowest.
    if (rate <= 0 || !startsWith(key, "MEMORY_DEVICE_")) return true;
    // Has to be tested first, since a key with "_CONFIGURED_SPEED_" contains "_SPEED_" too and
    // would count as rated.
    if (key.find("_CONFIGURED_SPEED_") != std::string_view::npos) {
      keepLowest(configured, rate);
    } else if (key.find("_SPEED_") != std::string_view::npos) {
      keepLowest(rated, rate);
    }
    return true;
  });
  // One configured speed outweighs all rated ones: rated 5600 and 4800 with configured 4400 gives
  // 4400, and without the configured one 4800.
  if (configured > 0) return configured;
  if (rated > 0) return rated;
  return -1;
}

}  // namespace vantrel
