// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantrel {

// The mount point of the first cgroup2 line of a mounts file (device, mount
// point, type, options, ...), with the kernel's octal escapes (\040 for a
// space, \011, \012, \134) undone; nothing when no line has that type.
std::optional<std::string> firstCgroup2Mount(std::string_view mounts);

// The value of the "populated" line of cgroup.events (0 or 1).
std::optional<std::uint64_t> parsePopulated(std::string_view events);

// The counters of cpu.stat that a group's record carries, in microseconds
// but for the throttled count. The unified hierarchy always has the usage
// lines; the throttling lines come with the cpu controller.
struct CpuStat {
  std::optional<std::uint64_t> usage;
  std::optional<std::uint64_t> user;
  std::optional<std::uint64_t> system;
  std::optional<std::uint64_t> throttledCount;
  std::optional<std::uint64_t> throttledTime;
};
CpuStat parseCpuStat(std::string_view content);

// A file of one whole number (memory.current, pids.current), blanks around it.
std::optional<std::uint64_t> parseCounter(std::string_view content);

// io.stat summed over the devices listed in counted ("MAJ:MIN" texts, sorted
// byte-wise): bytes and operations read and written. The counters are found
// by key, so keys a newer kernel adds change nothing; a sum that would pass
// 64 bits stays at the largest value.
struct IoTotals {
  std::uint64_t readBytes = 0;
  std::uint64_t writeBytes = 0;
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
};
IoTotals parseIoStat(std::string_view content, std::span<const std::string> counted);

}  // namespace vantrel
