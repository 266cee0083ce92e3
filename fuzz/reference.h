// SPDX-License-Identifier: MIT
#pragma once

// Plain restatements of the rules the program's parsers follow, written again
// here without the program's helpers, so that a target can compare what a
// parser returns with what the rule says. They favour being obviously right
// over being fast.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage_collector.h"

namespace vantrel::reference {

inline bool isTrimmed(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Wider than isTrimmed by vertical tab and form feed, so words() splits at those two while trim()
// leaves them in place. Both tests name their characters and therefore do not depend on the
// locale.
inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Both loops stop where begin and end meet, so a text of nothing but blanks gives an empty string.
inline std::string trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && isTrimmed(text[begin])) ++begin;
  while (end > begin && isTrimmed(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// Separators inside the text turn into spaces and are not removed, and the ends are trimmed
// afterwards: "a\tb\n" becomes "a b".
inline std::string sanitize(std::string_view text) {
  std::string copy(text);
  for (char& c : copy) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return trim(copy);
}

// A text written as one record field: every tab, line feed and carriage
// return becomes a space, nothing else changes.
inline std::string field(std::string_view text) {
  std::string copy(text);
  for (char& c : copy) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return copy;
}

// Only ASCII letters change; bytes of UTF-8 sequences pass through as they are, whatever the
// locale.
inline std::string lower(std::string_view text) {
  std::string copy(text);
  for (char& c : copy) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return copy;
}

inline bool begins(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

inline bool ends(std::string_view text, std::string_view suffix) {
  // The size test must come first: for a text shorter than the suffix the unsigned subtraction
  // would wrap and substr would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

inline bool digitsOnly(std::string_view text) {
  // The loop below accepts an empty text, so it is refused here.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Runs of whitespace count as one break and no empty word is ever returned. Callers rely on this
// when they read w[1][0] or key.back() without a test.
inline std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (isSpace(c)) {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  // A word that reaches the end of the text has no whitespace after it to store it, so it is
  // stored here.
  if (!word.empty()) out.push_back(word);
  return out;
}

// The lines of a text: cut at every line feed; a last piece without one is a
// line when it is not empty.
inline std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

// Unlike words(), this keeps empty pieces: n separators always give n + 1 pieces, and an empty
// text gives one empty piece. "a,,b" cut at ',' gives "a", "" and "b".
inline std::vector<std::string> cut(std::string_view text, char separator) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == separator) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// The whole text is one number: an optional '+', in base 16 an optional 0x,
// at least one digit, no wrap-around.
inline std::optional<std::uint64_t> unsignedOf(std::string_view text, int base = 10) {
  std::size_t i = 0;
  if (text.empty() || text[0] == '-') return std::nullopt;
  if (text[0] == '+') ++i;
  if (base == 16 && i + 1 < text.size() && text[i] == '0' &&
      (text[i + 1] == 'x' || text[i + 1] == 'X'))
    i += 2;
  // Refuses a text that holds only a sign or a prefix, such as "+" or, in base 16, "0x".
  if (i == text.size()) return std::nullopt;
  // The 128-bit value has room for one more digit after any 64-bit value, so the limit can be
  // tested after each step without a wrap. 18446744073709551615 is accepted and
  // 18446744073709551616 is not.
  unsigned __int128 value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    if (value > UINT64_MAX) return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

// The whole text must be one finite number. strtod also takes leading whitespace and hexadecimal
// forms, so these pass, while anything left after the number is refused.
inline std::optional<double> doubleOf(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string copy(text);
  // strtod stops at a zero byte, so "1", a zero byte and "x" would pass as 1 without this test.
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise refuse a good number.
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// readFirstLine on a file's content: nothing for an empty file, else the text
// before the first line feed, trimmed.
inline std::optional<std::string> firstLine(std::optional<std::string_view> content) {
  if (!content || content->empty()) return std::nullopt;
  // Without a line feed, find returns npos and substr takes the whole content. A file that starts
  // with a line feed gives an empty text, not nullopt.
  return trim(content->substr(0, content->find('\n')));
}

inline std::optional<std::uint64_t> unsignedFile(std::optional<std::string_view> content) {
  std::optional<std::string> line = firstLine(content);
  if (!line) return std::nullopt;
  return unsignedOf(*line);
}

// Negative values are mirrored, rounded and mirrored back, because floor alone would move halves
// upward: 2.5 gives 3 and -2.5 gives -3.
inline double roundHalfAway(double value) {
  return value < 0 ? -std::floor(-value + 0.5) : std::floor(value + 0.5);
}

inline std::string fixed2(double value) {
  // The largest finite double has 309 digits before the point, so with a sign and two decimals it
  // still fits.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// The meminfo table: first word the key less one trailing ':', the leading
// digits of the second word the value (lines without them skipped), the last
// line of a key winning.
inline std::map<std::string, std::uint64_t> meminfo(std::string_view content) {
  std::map<std::string, std::uint64_t> table;
  for (const std::string& line : lines(content)) {
    std::vector<std::string> w = words(line);
    // Words are never empty, so the first character can be read once the count is known.
    if (w.size() < 2 || w[1][0] < '0' || w[1][0] > '9') continue;
    unsigned __int128 value = 0;
    bool fits = true;
    for (char c : w[1]) {
      if (c < '0' || c > '9') break;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Once set to false, fits stays so, and the value is not used even if further digits wrap
      // the 128-bit number.
      if (value > UINT64_MAX) fits = false;
    }
    // A value beyond 64 bits skips the line before the table is touched, so an earlier line with
    // the same key keeps its value.
    if (!fits) continue;
    std::string key = w[0];
    if (!key.empty() && key.back() == ':') key.pop_back();
    table[key] = static_cast<std::uint64_t>(value);
  }
  return table;
}

// A missing key and a stored zero look the same to the caller.
inline std::uint64_t valueOf(const std::map<std::string, std::uint64_t>& table,
                             const std::string& key) {
  auto found = table.find(key);
  return found == table.end() ? 0 : found->second;
}

// The uptime text: the first word of the first line when it is a finite
// number, else "0".
inline std::string uptime(std::optional<std::string_view> content) {
  std::optional<std::string> line = firstLine(content);
  if (!line) return "0";
  std::vector<std::string> w = words(*line);
  if (w.empty() || !doubleOf(w[0])) return "0";
  // The word is returned as written, not reformatted from the parsed number, so "12345.60" keeps
  // its last zero.
  return w[0];
}

// ---- memory transfer rate (udev properties of the DMI device) ----

inline std::int32_t speedCandidate(std::string_view key, std::string_view value) {
  if (ends(key, "_SPEED_MTS")) {
    std::optional<std::uint64_t> rate = unsignedOf(value);
    // A value beyond the signed 32-bit range is unknown, not its low bits.
    if (!rate || *rate > 2147483647u) return 0;
    return static_cast<std::int32_t>(*rate);
  }
  if (ends(key, "_SPEED_GTS")) {
    std::optional<double> rate = doubleOf(value);
    if (!rate) return 0;
    // Gigatransfers become megatransfers, rounded to a whole number: "5.6" gives 5600. Rounding
    // hides the small binary error of the product.
    const double whole = roundHalfAway(*rate * 1000.0);
    // A converted rate that is no 32-bit number is unknown.
    if (!(whole >= -2147483648.0 && whole <= 2147483647.0)) return 0;
    return static_cast<std::int32_t>(whole);
  }
  return 0;
}

// The smallest usable rate wins within each group, and any configured rate beats every rated one:
// configured 5600 and 4800 with rated 6400 give 4800. The result is -1 when neither group has a
// rate.
inline std::int32_t memorySpeed(std::string_view content) {
  std::int32_t configured = 0, rated = 0;
  for (std::string line : lines(content)) {
    // The "E:" mark of a udev database line is optional, so content with and without it is read
    // alike.
    if (begins(line, "E:")) line.erase(0, 2);
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::int32_t v = speedCandidate(key, std::string_view(line).substr(equals + 1));
    if (v <= 0 || !begins(key, "MEMORY_DEVICE_")) continue;
    // This test must come before the next one, since "_CONFIGURED_SPEED_" also contains "_SPEED_"
    // and would otherwise be counted as a rated speed.
    if (contains(key, "_CONFIGURED_SPEED_")) {
      if (configured == 0 || v < configured) configured = v;
    } else if (contains(key, "_SPEED_")) {
      if (rated == 0 || v < rated) rated = v;
    }
  }
  return configured > 0 ? configured : rated > 0 ? rated : -1;
}

// ---- net/dev and net/route ----

struct NetDevLine {
  std::string name, received, transmitted;
};

// Names no kernel interface can have (empty, "." or "..", or holding '/', a
// tab, a carriage return or a zero byte) are refused as well as loopback.
inline std::optional<NetDevLine> netDevLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string name = trim(line.substr(0, colon));
  if (name.empty() || name == "lo" || name == "." || name == "..") return std::nullopt;
  // The explicit length 4 keeps the zero byte in the set; built from the bare literal, the view
  // would end before it. Tabs and carriage returns at the ends are already trimmed, so only inner
  // ones are found here.
  if (name.find_first_of(std::string_view("/\t\r\0", 4)) != std::string::npos) return std::nullopt;
  const std::vector<std::string> counters = words(line.substr(colon + 1));
  if (counters.size() < 16) return std::nullopt;
  // The kernel prints eight receive counters and then eight transmit counters, bytes first in each
  // group, so indexes 0 and 8 are the two byte counts. They stay text and are not checked as
  // numbers here.
  return NetDevLine{name, counters[0], counters[8]};
}

// Picks the interface of the usable default route with the lowest metric, or an empty string when
// there is none.
inline std::string defaultRouteInterface(std::string_view content) {
  std::vector<std::string> all = lines(content);
  std::uint64_t best = UINT64_MAX;
  std::string chosen;
  for (std::size_t i = 1; i < all.size(); ++i) {
    std::vector<std::string> w = words(all[i]);
    // A default route has destination and mask both zero. The table prints them as eight
    // hexadecimal digits, so the texts can be compared directly.
    if (w.size() < 8 || w[1] != "00000000" || w[7] != "00000000") continue;
    std::optional<std::uint64_t> flags = unsignedOf(w[3], 16);
    std::optional<std::uint64_t> metric = unsignedOf(w[6], 10);
    // Bit 0 of the flags marks a route that is up; "0003" has it set and "0002" does not.
    if (!flags || !metric || (*flags & 1) == 0) continue;
    // The strict comparison lets the first of several routes with equal metrics stay.
    if (*metric < best) {
      best = *metric;
      chosen = w[0];
    }
  }
  return chosen;
}

// ---- temperature sensors ----

inline int sensorPriority(std::string_view chip, std::string_view label) {
  const std::string c = lower(chip), l = lower(label);
  if (c == "coretemp" && contains(l, "package id")) return 0;
  if (c == "k10temp" && l == "tctl") return 1;
  if (contains(l, "cpu") || contains(l, "package") || l == "tctl") return 2;
  if (c == "coretemp" || c == "k10temp") return 3;
  return 100;
}

// ---- mounted file systems ----

// The list of types is the program's own (there is one); the exact match is
// restated.
inline bool acceptedType(std::string_view type) {
  // Built at the first call and then reused. The transparent comparison lets count take a
  // string_view without making a string.
  static const std::set<std::string, std::less<>> types = [] {
    std::set<std::string, std::less<>> all;
    for (std::string_view listed : kAcceptedFileSystemTypes) all.emplace(listed);
    return all;
  }();
  return types.count(type) != 0;
}

// The boot and EFI paths match exactly, so "/boot/data" is kept. The slash in "/snap/" keeps
// "/snapshots" from matching, and of the paths under /run only those below /run/media/ are kept.
inline bool excludedMountPoint(std::string_view point) {
  for (std::string_view exact : {"/boot", "/boot/efi", "/boot/EFI", "/efi", "/snap", "/run"}) {
    if (point == exact) return true;
  }
  if (begins(point, "/snap/")) return true;
  if (begins(point, "/run/") && !begins(point, "/run/media/")) return true;
  return begins(point, "/proc") || begins(point, "/sys") || begins(point, "/dev");
}

// Options are compared whole after cutting at commas: "rw,bind" matches, "rw,rbind" does not.
inline bool bindOption(std::string_view options) {
  for (const std::string& option : cut(options, ',')) {
    if (option == "bind") return true;
  }
  return false;
}

// The product is formed in 128 bits and held at the 64-bit maximum, so a huge file system reports
// the limit instead of a wrapped small number.
inline std::uint64_t bytes(std::uint64_t blocks, std::uint64_t unit) {
  const unsigned __int128 product = static_cast<unsigned __int128>(blocks) * unit;
  return product > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(product);
}

struct Sizes {
  std::uint64_t total = 0, used = 0, available = 0;
  bool operator==(const Sizes&) const = default;
};

// Free and available blocks are limited to the total, so used cannot wrap below zero. With unit
// 4096, total 100, free 30 and available 25 the sizes are 409600, 286720 and 102400; used and
// available need not add up to the total.
inline Sizes sizes(std::uint64_t unit, std::uint64_t total, std::uint64_t free,
                   std::uint64_t available) {
  return {bytes(total, unit), bytes(total - std::min(free, total), unit),
          bytes(std::min(available, total), unit)};
}

// ---- CPU lists and core classes ----

inline std::set<int> cpuList(std::string_view text) {
  std::set<int> cpus;
  const std::string t = trim(text);
  std::size_t i = 0;
  auto number = [&] {
    std::uint64_t value = 0;
    // Holding the value at 100000 after each digit prevents overflow for any length of input and
    // still leaves it above the last CPU number accepted below.
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
      value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(t[i] - '0'), 100000);
    return value;
  };
  while (i < t.size()) {
    if (t[i] < '0' || t[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t a = number(), b = a;
    if (i < t.size() && t[i] == '-') {
      ++i;
      // A dash without a number after it leaves b equal to a, so "5-" means CPU 5 alone.
      if (i < t.size() && t[i] >= '0' && t[i] <= '9') b = number();
    }
    // A reversed range is read as its ascending form: "7-4" gives 4 to 7.
    if (a > b) std::swap(a, b);
    for (std::uint64_t cpu = a; cpu <= b && cpu <= 4095; ++cpu) cpus.insert(static_cast<int>(cpu));
  }
  return cpus;
}

struct CoreInput {
  int number = 0;
  std::string l3;
  std::uint64_t maxKhz = 0;
  std::uint64_t capacity = 0;
};

// Works in two passes. CPUs named in the performance or atom list get their class from it; the
// rest are grouped by capacity or maximum frequency. The result has one class per input CPU, in
// the same order.
inline std::vector<std::string> coreClasses(const std::vector<CoreInput>& cpus,
                                            std::string_view performanceList,
                                            std::string_view atomList) {
  std::vector<std::string> classes(cpus.size());
  if (!performanceList.empty() || !atomList.empty()) {
    const std::set<int> performance = cpuList(performanceList), atom = cpuList(atomList);
    std::set<std::string> performanceL3;
    // The caches of all performance cores are gathered first, because an atom core may come before
    // the performance core it shares a cache with.
    for (const CoreInput& cpu : cpus) {
      if (performance.count(cpu.number) && !cpu.l3.empty()) performanceL3.insert(cpu.l3);
    }
    for (std::size_t i = 0; i < cpus.size(); ++i) {
      if (performance.count(cpus[i].number)) {
        classes[i] = "performance";
      } else if (atom.count(cpus[i].number)) {
        // An atom core that shares an L3 cache with a performance core is "efficiency"; one with
        // another cache, or with none known, is "lowpower".
        classes[i] =
            !cpus[i].l3.empty() && performanceL3.count(cpus[i].l3) ? "efficiency" : "lowpower";
      }
    }
  }
  auto valueOfCpu = [](const CoreInput& cpu) {
    return cpu.capacity != 0 ? cpu.capacity : cpu.maxKhz;
  };
  std::set<std::uint64_t> distinct;
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    if (classes[i].empty()) distinct.insert(valueOfCpu(cpus[i]));
  }
  if (distinct.empty()) return classes;
  std::vector<std::uint64_t> levels;
  // The set is in ascending order, so each level is the smallest value of its group. A new level
  // starts only more than 12 percent above the previous one: after 1000, 1120 joins and 1121
  // starts a level. The 128-bit product keeps large values from wrapping.
  for (std::uint64_t value : distinct) {
    if (levels.empty() || static_cast<unsigned __int128>(value) >
                              static_cast<unsigned __int128>(levels.back()) * 112 / 100)
      levels.push_back(value);
  }
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    if (!classes[i].empty()) continue;
    // With a single level there is nothing to tell the cores apart, so all of them count as
    // performance cores.
    if (levels.size() <= 1) {
      classes[i] = "performance";
      continue;
    }
    const std::uint64_t value = valueOfCpu(cpus[i]);
    auto distance = [&](std::uint64_t level) {
      // Subtracts the smaller from the larger, as the values are unsigned.
      return value > level ? value - level : level - value;
    };
    std::size_t nearest = 0;
    for (std::size_t l = 1; l < levels.size(); ++l) {
      // On equal distance the lower level stays. The choice goes by distance, not by the group
      // that formed the level: with levels 1000 and 1121, a value of 1120 belongs to 1121.
      if (distance(levels[l]) < distance(levels[nearest])) nearest = l;
    }
    // The top level is tested first. Values 400, 800 and 1024 give lowpower, efficiency and
    // performance; with only two levels the lower one is efficiency.
    if (nearest == levels.size() - 1) {
      classes[i] = "performance";
    } else if (nearest == 0 && levels.size() >= 3) {
      classes[i] = "lowpower";
    } else {
      classes[i] = "efficiency";
    }
  }
  return classes;
}

// ---- power zones ----

// One ':' and a package index after it; the kernel writes the index in
// hexadecimal (intel-rapl:a after intel-rapl:9).
inline bool packageZoneDir(std::string_view dirName) {
  const std::size_t colon = dirName.find(':');
  // A second colon marks a zone below a package, so "intel-rapl:0" passes and "intel-rapl:0:0"
  // does not.
  if (colon == std::string_view::npos || dirName.find(':', colon + 1) != std::string_view::npos)
    return false;
  const std::string_view index = dirName.substr(colon + 1);
  if (index.empty()) return false;
  for (char c : index) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The key a package is listed under once: the index for a zone named
// "package", the name itself for "package-N"; nothing for other names.
inline std::optional<std::string> packageKey(std::string_view dirName, std::string_view lowerName) {
  if (lowerName == "package") {
    const std::size_t colon = dirName.rfind(':');
    return std::string(colon == std::string_view::npos ? "" : dirName.substr(colon + 1));
  }
  if (begins(lowerName, "package-")) return std::string(lowerName);
  return std::nullopt;
}

// The regular interface beats the memory-mapped one; among equals the
// smaller directory name.
inline bool replacesZone(bool storedMmio, std::string_view storedDir, bool candidateMmio,
                         std::string_view candidateDir) {
  // In the opposite case, a memory-mapped candidate against a regular stored zone, both tests fail
  // and the stored zone stays. A candidate with the same directory name does not replace it
  // either.
  if (!candidateMmio && storedMmio) return true;
  return candidateMmio == storedMmio && storedDir > candidateDir;
}

// ---- DRM fdinfo ----

struct EngineRowValue {
  // A totalCycles of -1 means that no total is known, and a capacity of 1 is assumed when none is
  // given.
  double value = 0, totalCycles = -1, capacity = 1;
  std::string kind;
  bool operator==(const EngineRowValue&) const = default;
};

struct Fdinfo {
  std::string clientId, pciDevice;
  std::map<std::string, EngineRowValue> rows;  // by engine
  std::map<std::string, double> resident;      // by region, bytes
};

// An unknown or absent unit scales by 1, so plain bytes and nanoseconds pass through unchanged.
inline double unitScale(std::string_view unit) {
  if (unit == "KiB") return 1024.0;
  if (unit == "MiB") return 1024.0 * 1024.0;
  if (unit == "GiB") return 1024.0 * 1024.0 * 1024.0;
  return 1.0;
}

// Lines are first collected by engine in separate maps and joined afterwards, so a total or
// capacity may come before or after the value it belongs to. A repeated key overwrites the earlier
// one.
inline Fdinfo fdinfo(std::string_view text) {
  Fdinfo out;
  std::map<std::string, double> value, total, capacity, time;
  std::map<std::string, std::string> kind;
  for (const std::string& line : lines(text)) {
    const std::vector<std::string> t = words(line);
    if (t.size() < 2) continue;
    std::string key = t[0];
    if (key.back() == ':') key.pop_back();
    const std::string unit = t.size() > 2 ? t[2] : "";
    auto number = [&](double fallback) { return doubleOf(t[1]).value_or(fallback); };
    if (key == "drm-client-id") {
      out.clientId = t[1];
    } else if (key == "drm-pdev") {
      out.pciDevice = lower(t[1]);
    } else if (begins(key, "drm-resident-")) {
      out.resident[key.substr(13)] = number(0) * unitScale(unit);
    } else if (begins(key, "drm-engine-capacity-")) {
      capacity[key.substr(20)] = number(1);
    } else if (begins(key, "drm-total-cycles-")) {
      total[key.substr(17)] = number(-1);
    } else if (begins(key, "drm-cycles-")) {
      value[key.substr(11)] = number(0);
      kind[key.substr(11)] = "cycles";
    } else if (begins(key, "drm-engine-")) {
      value[key.substr(11)] = number(0) * unitScale(unit);
      kind[key.substr(11)] = "time";
      // Busy time is kept apart as well, since a later cycles line for the same engine overwrites
      // value and kind.
      time[key.substr(11)] = value[key.substr(11)];
    }
  }
  // Only engines with a cycles or time line get a row; a capacity or total alone makes none.
  for (const auto& [engine, v] : value) {
    EngineRowValue row;
    row.value = v;
    row.kind = kind[engine];
    if (row.kind == "cycles" && !total.count(engine)) {
      // Cycles without their total: the engine's busy time, when it has one.
      if (!time.count(engine)) continue;
      row.value = time[engine];
      row.kind = "time";
    }
    row.totalCycles = total.count(engine) ? total[engine] : -1;
    // A capacity of zero or less is replaced by 1.
    row.capacity = capacity.count(engine) && capacity[engine] > 0 ? capacity[engine] : 1;
    out.rows[engine] = row;
  }
  return out;
}

// ---- PCI ID database ----

inline std::string pciIdsName(std::string_view database, std::string_view vendor,
                              std::string_view device) {
  bool wanted = false;
  std::string vendorName;
  for (const std::string& line : lines(database)) {
    if (line.empty() || line[0] == '#') continue;
    // A line without a leading tab starts a new section and ends the vendor before it, even if it
    // is no vendor line itself, so devices of other sections cannot match.
    if (line[0] != '\t') {
      wanted = false;
      vendorName.clear();
      if (line.size() > 5 && line[4] == ' ' && line[5] == ' ' &&
          lower(line.substr(0, 4)) == vendor) {
        wanted = true;
        vendorName = trim(line.substr(6));
      }
      continue;
    }
    // Two tabs mark a subsystem entry, which is skipped. The size test makes the substr(7) below
    // valid: the tab, four digits and two spaces fill positions 0 to 6.
    if (!wanted || line.size() <= 6 || line[1] == '\t') continue;
    if (lower(line.substr(1, 4)) == device)
      return sanitize(vendorName + " " + trim(line.substr(7)));
  }
  return {};
}

}  // namespace vantrel::reference
