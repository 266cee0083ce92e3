// SPDX-License-Identifier: MIT
#pragma once

// Pure parsers of the texts behind a process record: a /proc/PID/stat line,
// the Uid line of /proc/PID/status, passwd lines and the machine-wide cpu line.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

// The kernel marks its own threads with this bit of the stat flags field.
inline constexpr std::uint64_t kKernelThreadFlag = 0x00200000;

// What a process record takes from a stat line. The views point into the text.
struct ProcessStat {
  std::string_view command;     // between the first '(' and the last ") "
  std::string_view state;       // field 3
  std::uint64_t flags = 0;      // field 9
  std::uint64_t utime = 0;      // field 14
  std::uint64_t stime = 0;      // field 15
  std::uint64_t startTime = 0;  // field 22, clock ticks after boot
  std::uint64_t rss = 0;        // field 24, pages
};

// Nothing unless the text is a stat line of process pid with at least 22
// fields after the command and the five numbers all whole decimal numbers.
// The command ends at the last ") ", so a name holding ") " stays whole.
std::optional<ProcessStat> parseProcessStat(std::string_view text, std::uint64_t pid);

// Kernel threads, processes without a start time and states that are not one
// character long are left out of the snapshot.
bool isReportedProcess(const ProcessStat& stat);

// The real uid (second word) of the first line beginning with "Uid:", when it
// is a whole decimal number below 2^32.
std::optional<std::uint32_t> parseStatusUid(std::string_view status);

struct PasswdEntry {
  std::uint32_t uid = 0;
  std::string name;  // field-safe
};

// The uid and the name as written (not yet field-safe) of a passwd line:
// name:password:uid:... Nothing when it has fewer than three pieces or its
// uid is not a whole decimal number below 2^32 (a larger uid must not stand
// in for the uid of its low 32 bits).
struct PasswdNameView {
  std::uint32_t uid = 0;
  std::string_view name;
};
std::optional<PasswdNameView> parsePasswdNameView(std::string_view line);

// The same with the name made field-safe.
std::optional<PasswdEntry> parsePasswdLine(std::string_view line);

// User names by uid, compact for user databases of many thousands of lines:
// the names one after another in one text, and an open-addressed table of
// uid, offset and length in a flat array.
class UserNameTable {
 public:
  UserNameTable() = default;
  UserNameTable(std::initializer_list<std::pair<std::uint32_t, std::string_view>> names);

  // Stores the field-safe form of name for uid, replacing an earlier name.
  void assign(std::uint32_t uid, std::string_view name);
  // The name of uid, or nothing.
  std::optional<std::string_view> find(std::uint32_t uid) const;
  std::size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  // The same names for the same uids.
  friend bool operator==(const UserNameTable& a, const UserNameTable& b);

 private:
  struct Slot {
    std::uint32_t uid = 0;
    std::uint32_t offset = 0;
    std::uint32_t lengthPlusOne = 0;  // 0: the slot is free
    bool used() const { return lengthPlusOne != 0; }
  };
  Slot& slotOf(std::uint32_t uid);
  const Slot* findSlot(std::uint32_t uid) const;
  void grow();

  std::string names_;
  std::vector<Slot> slots_;  // a power of two in size, at most three quarters used
  std::size_t used_ = 0;
};

// Adds a passwd line to the table when it is usable; a later line of a uid
// replaces the earlier one.
void addPasswdLine(UserNameTable& table, std::string_view line);

// Every usable line of a passwd file; the last line of a uid wins.
UserNameTable parsePasswd(std::string_view content);

// user + nice + system + irq + softirq + steal of the machine-wide "cpu" line
// (at least 9 words), held at the largest 64-bit value; 0 for any other line.
std::uint64_t parseBusyTicks(std::string_view firstStatLine);

// Sums and products of counters, held at the largest 64-bit value instead of
// wrapping round to a small one.
inline std::uint64_t addSaturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}
inline std::uint64_t multiplySaturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

}  // namespace vantrel
