// SPDX-License-Identifier: MIT
// The resources parsers over arbitrary proc texts: stat cpu lines, meminfo
// counters, the loadavg task word, net/route and net/dev lines and the udev
// memory-speed properties. Every line of the input goes through each line
// parser; the whole input through each content parser. What they return is
// written into record fields, so it must be field-safe.

#include <vector>

#include "fuzz_check.h"
#include "reference.h"
#include "resources/resource_parsers.h"
#include "util/files.h"
#include "util/text.h"

namespace {

using namespace vantrel;

void checkCpuLine(std::string_view line) {
  std::optional<CpuTimes> times = parseCpuTimesLine(line);
  std::vector<std::string_view> words = splitWhitespaceViews(line);
  if (!times) return;
  FUZZ_CHECK(!words.empty() && times->name == words[0]);
  FUZZ_CHECK(startsWith(times->name, "cpu"));
  FUZZ_CHECK(times->name.size() == 3 || isAllDigits(times->name.substr(3)));
  std::uint64_t column[9] = {};
  for (std::size_t k = 1; k < 9 && k < words.size(); ++k)
    column[k] = parseUnsigned(words[k], 10).value_or(0);
  std::uint64_t total = 0;
  for (std::size_t k = 1; k <= 8; ++k) total += column[k];
  FUZZ_CHECK(times->total == total);
  FUZZ_CHECK(times->idle == column[4] + column[5]);
}

void checkNetDevLine(std::string_view line) {
  std::optional<InterfaceCounters> counters = parseNetDevLine(line);
  const auto expected = reference::netDevLine(line);
  FUZZ_CHECK(counters.has_value() == expected.has_value());
  if (!counters) return;
  FUZZ_CHECK(counters->name == expected->name && counters->received == expected->received &&
             counters->transmitted == expected->transmitted);
  const std::string_view name = counters->name;
  FUZZ_CHECK(!name.empty() && name != "." && name != ".." && name != "lo");
  FUZZ_CHECK(fuzz::fieldSafe(name));
  FUZZ_CHECK(name.find('/') == std::string_view::npos);
  FUZZ_CHECK(name.find('\0') == std::string_view::npos);
  FUZZ_CHECK(fuzz::isWord(counters->received) && fuzz::isWord(counters->transmitted));
}

void checkRouteLine(std::string_view line) {
  std::optional<DefaultRoute> route = parseDefaultRouteLine(line);
  if (route) FUZZ_CHECK(fuzz::isWord(route->interfaceName));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  forEachLine(text, [](std::string_view line) {
    checkCpuLine(line);
    checkNetDevLine(line);
    checkRouteLine(line);
    return true;
  });

  const std::string_view routeInterface = findDefaultRouteInterface(text);
  FUZZ_CHECK(routeInterface.empty() || fuzz::isWord(routeInterface));
  FUZZ_CHECK(routeInterface == reference::defaultRouteInterface(text));

  // The same meminfo rules as the shared table reader.
  const MemoryCounters memory = parseMemoryCounters(text);
  const KeyValueTable table = parseMeminfo(text);
  FUZZ_CHECK(memory.total == tableValue(table, "MemTotal"));
  FUZZ_CHECK(memory.available == tableValue(table, "MemAvailable"));
  FUZZ_CHECK(memory.swapTotal == tableValue(table, "SwapTotal"));
  FUZZ_CHECK(memory.swapFree == tableValue(table, "SwapFree"));
  FUZZ_CHECK(memory.cache == tableValue(table, "Cached") + tableValue(table, "SReclaimable"));

  if (std::optional<TaskCounts> tasks = parseTaskCounts(text.substr(0, text.find('\n')))) {
    FUZZ_CHECK(fuzz::fieldSafe(tasks->runnable) && fuzz::fieldSafe(tasks->total));
    FUZZ_CHECK(tasks->runnable.find(' ') == std::string_view::npos);
  }

  const std::int32_t speed = parseMemorySpeedMts(text);
  FUZZ_CHECK(speed == -1 || speed > 0);
  FUZZ_CHECK(speed == reference::memorySpeed(text));
  return 0;
}
