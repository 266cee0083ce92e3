// SPDX-License-Identifier: MIT
#include "processes/process_parsers.h"

#include <algorithm>
#include <limits>

#include "util/cpu_columns.h"
#include "util/text.h"

namespace vantrel {

namespace {

// Numbers are parsed as 64-bit values, so a uid is checked against this bound before it is
// narrowed; otherwise 4294967296 would turn into uid 0.
constexpr std::uint64_t kMaxUid = std::numeric_limits<std::uint32_t>::max();

// The stat fields a record takes, numbered as the kernel documents them (pid
// is field 1, the command field 2); the words after the command start at
// field 3.
constexpr std::size_t kFirstFieldAfterCommand = 3;
// These are zero-based positions among the words after the command: the state is 3 - 3 = 0 and rss
// is 24 - 3 = 21.
constexpr std::size_t kStateIndex = 3 - kFirstFieldAfterCommand;
constexpr std::size_t kFlagsIndex = 9 - kFirstFieldAfterCommand;
constexpr std::size_t kUtimeIndex = 14 - kFirstFieldAfterCommand;
constexpr std::size_t kStimeIndex = 15 - kFirstFieldAfterCommand;
constexpr std::size_t kStartTimeIndex = 22 - kFirstFieldAfterCommand;
constexpr std::size_t kRssIndex = 24 - kFirstFieldAfterCommand;

// Leaves value untouched when the word does not parse.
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
    // Stops at the first bad number, so a later good one cannot set ok back to true, and stops
    // after rss, since nothing behind it is needed.
    return ok && index <= kRssIndex;
  });
  // index has become the number of words seen, so a complete line has at least 22 of them.
  return ok && index > kRssIndex;
}

}  // namespace

// The command may itself hold blanks and parentheses, so it runs from the first '(' to the last ")
// ". For "7 (a) b) S 1" these are at 2 and 7, which gives the command "a) b" and leaves "S 1" for
// the fields. The command is a view into text, which must stay in place while the result is used.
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
  // A start time of 0 is refused because the process cache uses it to mark an unknown user, and
  // the collector writes the state as a single character.
  return (stat.flags & kKernelThreadFlag) == 0 && stat.startTime != 0 && stat.state.size() == 1;
}

std::optional<std::uint32_t> parseStatusUid(std::string_view status) {
  std::optional<std::uint32_t> result;
  forEachLine(status, [&](std::string_view line) {
    if (!startsWith(line, "Uid:")) return true;
    std::string_view realUid;
    std::size_t index = 0;
    forEachWord(line, [&](std::string_view word) {
      // Word 0 is the label and word 1 the real uid, so "Uid: 1000 1001" yields 1000; the walk
      // ends there.
      if (index++ == 1) realUid = word;
      return index < 2;
    });
    auto uid = parseUnsigned(realUid, 10);
    if (uid && *uid <= kMaxUid) result = static_cast<std::uint32_t>(*uid);
    return false;  // only the first Uid line counts
  });
  return result;
}

// The name in the result is a view into line and is not yet field-safe; parsePasswdLine and
// UserNameTable::assign clean it when they copy it.
std::optional<PasswdNameView> parsePasswdNameView(std::string_view line) {
  const std::size_t first = line.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::size_t third = line.find(':', second + 1);  // npos: the uid is the last piece
  // For "bob:x:1000:100" the colons are at 3, 5 and 10, so four characters from 6 on are taken.
  // Without a third colon the length comes out huge and substr cuts it at the end of the line.
  auto uid = parseUnsigned(line.substr(second + 1, third - second - 1), 10);
  if (!uid || *uid > kMaxUid) return std::nullopt;
  return PasswdNameView{static_cast<std::uint32_t>(*uid), line.substr(0, first)};
}

std::optional<PasswdEntry> parsePasswdLine(std::string_view line) {
  auto view = parsePasswdNameView(line);
  if (!view) return std::nullopt;
  return PasswdEntry{view->uid, sanitizeField(view->name)};
}

UserNameTable::UserNameTable(
    std::initializer_list<std::pair<std::uint32_t, std::string_view>> names) {
  for (const auto& [uid, name] : names) assign(uid, name);
}

namespace {
// Fibonacci hashing: consecutive uids spread over the whole table.
std::size_t slotIndex(std::uint32_t uid, std::size_t mask) {
  // The mask works as a modulo only because the table size is a power of two.
  return static_cast<std::size_t>((static_cast<std::uint64_t>(uid) * 0x9E3779B97F4A7C15u) >> 32) &
         mask;
}
}  // namespace

// Probes linearly from the uid's own slot; a free slot ends the run and proves the uid absent. The
// load limit kept by assign leaves free slots, without which the loop would not end for an unknown
// uid. An empty table has to be turned away first, as its mask would wrap around.
const UserNameTable::Slot* UserNameTable::findSlot(std::uint32_t uid) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slotIndex(uid, mask);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.used()) return nullptr;
    if (slot.uid == uid) return &slot;
  }
}

// Needs a table with at least one free slot, so assign calls grow first.
UserNameTable::Slot& UserNameTable::slotOf(std::uint32_t uid) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slotIndex(uid, mask);; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (!slot.used() || slot.uid == uid) return slot;
  }
}

void UserNameTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  // Starting at 16 and doubling keeps the size a power of two. Every slot must be placed anew,
  // because the mask changes; the names stay where they are, as slots refer to them by offset.
  slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  // The uids moved are distinct: each goes to the first free slot of its run.
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (!slot.used()) continue;
    std::size_t i = slotIndex(slot.uid, mask);
    while (slots_[i].used()) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void UserNameTable::assign(std::uint32_t uid, std::string_view name) {
  // Offsets and lengths are 32-bit; a passwd file is read up to 16 MiB.
  if (names_.size() + name.size() >= UINT32_MAX) return;
  // Keeps the table at most three quarters full: with 16 slots the 12th uid still fits (48 > 48 is
  // false), while the 13th (52 > 48) doubles the table first. An empty table grows on its first
  // entry.
  if ((used_ + 1) * 4 > slots_.size() * 3) grow();
  // Kept as sanitizeField gives it, in place; most names hold no blank or
  // control character and are kept as they are.
  const bool plain = std::none_of(name.begin(), name.end(),
                                  [](char c) { return static_cast<unsigned char>(c) <= ' '; });
  const std::string_view trimmed = plain ? name : trimView(name);
  const std::size_t offset = names_.size();
  names_.append(trimmed);
  if (!plain) replaceFieldBreaks(names_.data() + offset, names_.data() + names_.size());
  // A uid assigned again reuses its slot, so the last name wins; the earlier text stays in names_
  // without a reference.
  Slot& slot = slotOf(uid);
  if (!slot.used()) ++used_;
  slot.uid = uid;
  slot.offset = static_cast<std::uint32_t>(offset);
  // Stored one higher, so that even an empty name gives a value other than 0; find takes the one
  // off again.
  slot.lengthPlusOne = static_cast<std::uint32_t>(trimmed.size()) + 1;
}

std::optional<std::string_view> UserNameTable::find(std::uint32_t uid) const {
  const Slot* slot = findSlot(uid);
  if (slot == nullptr) return std::nullopt;
  // The view points into names_, so a later assign may invalidate it.
  return std::string_view(names_).substr(slot->offset, slot->lengthPlusOne - 1);
}

bool operator==(const UserNameTable& a, const UserNameTable& b) {
  if (a.size() != b.size()) return false;
  for (const UserNameTable::Slot& slot : a.slots_) {
    // Looks names up by uid instead of comparing slots, since positions and offsets depend on the
    // order of insertion. With equal sizes, checking one direction is enough.
    if (slot.used() && b.find(slot.uid) != a.find(slot.uid)) return false;
  }
  return true;
}

void addPasswdLine(UserNameTable& table, std::string_view line) {
  if (auto entry = parsePasswdNameView(line)) table.assign(entry->uid, entry->name);
}

UserNameTable parsePasswd(std::string_view content) {
  UserNameTable table;
  forEachLine(content, [&](std::string_view line) {
    addPasswdLine(table, line);
    return true;
  });
  return table;
}

// Sums user, nice, system, irq, softirq and steal: "cpu 10 1 5 100 2 0 1 3" gives 10 + 1 + 5 + 0 +
// 1 + 3 = 20. A word that is not a number adds 0, and the sum saturates instead of wrapping.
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
    // A first word other than "cpu", such as "cpu0", ends the walk at once.
    return isCpuLine && column <= kStealColumn;
  });
  // A line that ends before the steal column gives 0, not a partial sum.
  return isCpuLine && column > kStealColumn ? sum : 0;
}

}  // namespace vantrel
