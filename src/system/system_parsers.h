// SPDX-License-Identifier: MIT
#pragma once

// Text-to-value parsers for the files of the system snapshot. They read
// nothing themselves; the collector hands them the file contents. Views in the
// results point into the text they were given, or at the literal "-1" for a
// column the kernel did not write.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vantrel {

// A count as the kernel writes it: the word itself when it is all digits,
// else "-1" (a missing column is the empty word).
std::string_view countOrMinusOne(std::string_view word);

// The loadavg line: the three averages as written (two decimals), the
// runnable and total tasks of its "runnable/total" word, and the last PID.
// Nothing when the line has fewer than five words or any of them is not what
// the kernel writes there.
struct LoadAverages {
  std::string_view avg1;
  std::string_view avg5;
  std::string_view avg15;
  std::string_view runnable;
  std::string_view tasks;
  std::string_view lastPid;
};
std::optional<LoadAverages> parseLoadAverages(std::string_view line);

// A cpu line of stat: its name and the ten tick columns user, nice, system,
// idle, iowait, irq, softirq, steal, guest and guest_nice as written, "-1"
// for those an older kernel leaves out (or that are no count). Nothing for a
// line that is not a cpu line.
inline constexpr std::size_t kCpuModes = 10;
struct CpuModes {
  std::string_view name;
  std::array<std::string_view, kCpuModes> ticks;
};
std::optional<CpuModes> parseCpuModesLine(std::string_view line);

// A line of one name and one number.
struct KernelValue {
  std::string_view name;
  std::string_view value;
};
// The stat lines of a single count (ctxt, btime, processes, procs_running,
// procs_blocked), and the totals that lead the intr and softirq lines. Nothing
// for the cpu lines and every other line.
std::optional<KernelValue> parseStatValueLine(std::string_view line);
// A vmstat line: a name and its value as written, digits with at most a
// leading minus sign. Nothing for anything else.
std::optional<KernelValue> parseVmstatLine(std::string_view line);


// A block device's stat line: reads, reads merged, sectors read, ms reading,
// writes, writes merged, sectors written, ms writing, in flight, ms doing
// I/O, weighted ms, then since 4.18 discards, discards merged, sectors
// discarded, ms discarding, and since 5.5 flushes and ms flushing. Columns
// the kernel leaves out, or that are no count, are "-1". Nothing for a line
// shorter than the oldest form's eleven columns.
inline constexpr std::size_t kDiskStatColumns = 17;
inline constexpr std::size_t kOldestDiskStatColumns = 11;
using DiskStat = std::array<std::string_view, kDiskStatColumns>;
std::optional<DiskStat> parseDiskStatLine(std::string_view line);

}  // namespace vantrel
