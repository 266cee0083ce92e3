// SPDX-License-Identifier: MIT
#pragma once

// Text-to-value parsers for the counter files of the resources snapshot. They
// read nothing themselves; the collector hands them the file contents. Views in
// the results point into the text they were given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/text.h"

namespace vantrel {

// One leading line of proc/stat: the name ("cpu" or cpu plus a number), the sum
// of columns user to steal and of idle and iowait (CpuColumn); a column that is
// missing or not a number counts 0. Nothing for a line that is not a cpu line,
// which ends the scan, or that has fewer than minimumCounters counters.
// Whether a stat line's first word names a cpu line: "cpu" alone or followed
// by a CPU number.
bool isCpuLineName(std::string_view word);

struct CpuTimes {
  std::string_view name;
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};
std::optional<CpuTimes> parseCpuTimesLine(std::string_view line, std::size_t minimumCounters = 0);

// The five meminfo values of the "memory" record, in KiB; absent keys count 0
// and the last line of a key wins.
struct MemoryCounters {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t swapTotal = 0;
  std::uint64_t swapFree = 0;
  std::uint64_t cache = 0;  // Cached plus SReclaimable
};
MemoryCounters parseMemoryCounters(std::string_view meminfo);

// The runnable/total word of the loadavg line (its fourth word), split at its
// first '/'. Nothing when the line has fewer than four words or that word no '/'.
struct TaskCounts {
  std::string_view runnable;
  std::string_view total;
};
std::optional<TaskCounts> parseTaskCounts(std::string_view loadavgLine);

// One line of net/route when it is a default route that is up: destination and
// mask 00000000, hex flags with bit 0 set, a decimal metric.
struct DefaultRoute {
  std::string_view interfaceName;
  std::uint64_t metric = 0;
};
std::optional<DefaultRoute> parseDefaultRouteLine(std::string_view line);
// The interface of the default route with the lowest metric (the first listed
// among equals), skipping the heading line; empty when there is none.
std::string_view findDefaultRouteInterface(std::string_view routeContent);

// One interface line of net/dev: the name (trimmed; the kernel pads it on the
// left) and the received and transmitted byte counters as written. Nothing for
// lines without ':', with fewer than 16 counters, for loopback, and for names no
// kernel interface can have (empty, "." or "..", or holding '/', a tab, a
// carriage return or a zero byte), which would break the record line or lead
// the sysfs lookups out of class/net.
struct InterfaceCounters {
  std::string_view name;
  std::string_view received;
  std::string_view transmitted;
};
std::optional<InterfaceCounters> parseNetDevLine(std::string_view line);

// The same line with all of its counters as written: eight received (bytes,
// packets, errs, drop, fifo, frame, compressed, multicast), then eight
// transmitted (bytes, packets, errs, drop, fifo, colls, carrier, compressed).
// Nothing for the lines parseNetDevLine leaves out.
inline constexpr std::size_t kNetDevCounters = 16;
struct InterfaceLine {
  std::string_view name;
  std::array<std::string_view, kNetDevCounters> counters;
};
std::optional<InterfaceLine> parseNetDevCounters(std::string_view line);

// The rate in MT/s of one udev property, or 0: a "_SPEED_MTS" key's decimal
// value, a "_SPEED_GTS" key's GT/s value times 1000, rounded; 0 when the rate
// does not fit a signed 32-bit number.
std::int32_t memorySpeedCandidate(std::string_view key, std::string_view value);
// The memory rate from the udev properties of the DMI device: the lowest
// configured speed of the memory modules, else their lowest rated speed, else
// -1 (unknown). Lines may carry the "E:" prefix.
std::int32_t parseMemorySpeedMts(std::string_view udevContent);

}  // namespace vantrel
