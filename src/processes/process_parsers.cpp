// SPDX-License-Identifier: MIT
#include "processes/process_parsers.h"

#include <limits>

#include "util/cpu_columns.h"
#include "util/text.h"

namespace vantrel {

namespace {

constexpr std::uint64_t kMaxUid = std::numeric_limits<std::uint32_t>::max();

// The stat fields a record takes, numbered as the kernel documents them (pid
// is field 1, the command field 2); the words after the command start at
// field 3.
constexpr std::size_t kFirstFieldAfterCommand = 3;
constexpr std::size_t kStateIndex = 3 - kFirstFieldAfterCommand;
constexpr std::size_t kFlagsIndex = 9 - kFirstFieldAfterCommand;
constexpr std::size_t kUtimeIndex = 14 - kFirstFieldAfterCommand;
constexpr std::size_t kStimeIndex = 15 - kFirstFieldAfterCommand;
constexpr std::size_t kStartTimeIndex = 22 - kFirstFieldAfterCommand;
constexpr std::size_t kRssIndex = 24 - kFirstFieldAfterCommand;

bool parseInto(std::string_view word, std::uint64_t& value) {
  auto parsed = parseUnsigned(word, 10);
  if (!parsed) return false;
  value = *parsed;
  return true;
}

// Takes the fields after the command; false when one of the numbers does not
// parse or the line ends before the rss field.
bool parseStatFields(std::string_view rest, ProcessStat& stat) {
  std::size_t index = 0;
  bool ok = true;
  forEachWord(rest, [&](std::string_view word) {
    switch (index) {
      case kStateIndex:
        stat.state = word;
        break;
      case kFlagsIndex:
        ok = parseInto(word, stat.flags);
        break;
      case kUtimeIndex:
        ok = parseInto(word, stat.utime);
        break;
      case kStimeIndex:
        ok = parseInto(word, stat.stime);
        break;
      case kStartTimeIndex:
        ok = parseInto(word, stat.startTime);
        break;
      case kRssIndex:
        ok = parseInto(word, stat.rss);
        break;
      default:
        break;
    }
    ++index;
    return ok && index <= kRssIndex;
  });
  return ok && index > kRssIndex;
}

}  // namespace

std::optional<ProcessStat> parseProcessStat(std::string_view text, std::uint64_t pid) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(") ");
  if (open == std::string_view::npos || open == 0 || close == std::string_view::npos ||
      open >= close)
    return std::nullopt;
  auto statPid = parseUnsigned(trimView(text.substr(0, open)), 10);
  if (!statPid || *statPid != pid) return std::nullopt;
  ProcessStat stat;
  stat.command = text.substr(open + 1, close - open - 1);
  if (!parseStatFields(text.substr(close + 2), stat)) return std::nullopt;
  return stat;
}

bool isReportedProcess(const ProcessStat& stat) {
  return (stat.flags & kKernelThreadFlag) == 0 && stat.startTime != 0 && stat.state.size() == 1;
}

std::optional<std::uint32_t> parseStatusUid(std::string_view status) {
  std::optional<std::uint32_t> result;
  forEachLine(status, [&](std::string_view line) {
    if (!startsWith(line, "Uid:")) return true;
    std::string_view realUid;
    std::size_t index = 0;
    forEachWord(line, [&](std::string_view word) {
      if (index++ == 1) realUid = word;
      return index < 2;
    });
    auto uid = parseUnsigned(realUid, 10);
    if (uid && *uid <= kMaxUid) result = static_cast<std::uint32_t>(*uid);
    return false;  // only the first Uid line counts
  });
  return result;
}

std::optional<PasswdEntry> parsePasswdLine(std::string_view line) {
  const std::size_t first = line.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::size_t third = line.find(':', second + 1);  // npos: the uid is the last piece
  auto uid = parseUnsigned(line.substr(second + 1, third - second - 1), 10);
  if (!uid || *uid > kMaxUid) return std::nullopt;
  return PasswdEntry{static_cast<std::uint32_t>(*uid), sanitizeField(line.substr(0, first))};
}

UserNameTable parsePasswd(std::string_view content) {
  UserNameTable table;
  forEachLine(content, [&](std::string_view line) {
    if (auto entry = parsePasswdLine(line)) table[entry->uid] = std::move(entry->name);
    return true;
  });
  return table;
}

std::uint64_t parseBusyTicks(std::string_view firstStatLine) {
  std::uint64_t sum = 0;
  std::size_t column = 0;
  bool isCpuLine = false;
  forEachWord(firstStatLine, [&](std::string_view word) {
    switch (column) {
      case kCpuNameColumn:
        isCpuLine = word == "cpu";
        break;
      case kUserColumn:
      case kNiceColumn:
      case kSystemColumn:
      case kIrqColumn:
      case kSoftirqColumn:
      case kStealColumn:
        sum = addSaturating(sum, parseUnsigned(word, 10).value_or(0));
        break;
      default:  // idle and iowait are not busy
        break;
    }
    ++column;
    return isCpuLine && column <= kStealColumn;
  });
  return isCpuLine && column > kStealColumn ? sum : 0;
}

std::string_view makeFieldSafeInPlace(char* text, std::size_t size) {
  std::size_t begin = size;
  std::size_t end = 0;
  for (std::size_t i = 0; i < size; ++i) {
    char& c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    if (c == ' ') continue;
    if (begin == size) begin = i;
    end = i + 1;
  }
  if (begin == size) return std::string_view(text, 0);
  return std::string_view(text + begin, end - begin);
}

}  // namespace vantrel
