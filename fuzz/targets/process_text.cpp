// SPDX-License-Identifier: MIT
// The process parsers against plain references of their rules: the stat line
// (command between the first '(' and the last ") ", then at least 22 fields),
// the real uid of the status Uid line, passwd lines and the machine's busy
// ticks; and the in-place field cleaner against sanitizeField. The input is
// cut into pieces at zero bytes: stat, status, passwd.

#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "processes/process_parsers.h"
#include "util/record_writer.h"
#include "util/text.h"

namespace {

using namespace vantrel;

// Returns one more piece than there are separators, keeping empty ones: "a::b" gives "a", "" and
// "b", and an empty text gives one empty piece, so the result is never empty. The pieces are views
// into text and live only as long as its storage.
std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// Builds the expected verdict from the text alone, in two stages: the bracket shape first, then
// the pid and the numeric fields. Only when the parser accepts are its fields compared, each
// against the word it must come from.
void checkStat(std::string_view text) {
  const std::size_t open = text.find('(');
  // The parser is handed the pid that the text itself names, so that well-formed lines get past
  // its pid comparison. Where the prefix is no number the text's length stands in, and the parser
  // must then refuse.
  std::uint64_t pid = text.size();
  if (open != std::string_view::npos)
    pid = parseUnsigned(trimView(text.substr(0, open)), 10).value_or(pid);
  const std::optional<ProcessStat> stat = parseProcessStat(text, pid);
  const std::size_t close = text.rfind(") ");
  // Searching for the last ") " lets a command hold brackets itself: "7 (a) b) S" has the command
  // "a) b". A text that opens with '(' has no room for a pid and is refused.
  const bool shaped = open != std::string_view::npos && open != 0 &&
                      close != std::string_view::npos && open < close;
  if (!shaped) {
    FUZZ_CHECK(!stat);
    return;
  }
  const std::vector<std::string_view> words = splitWhitespaceViews(text.substr(close + 2));
  // An empty optional equals no number, so an unreadable prefix counts as a mismatch here.
  const bool pidMatches = parseUnsigned(trimView(text.substr(0, open)), 10) == pid;
  bool numbers = words.size() >= 22;
  // Positions count from the state, which is word 0, so 21 is the last one needed. With fewer than
  // 22 words numbers is already false and the && keeps words[index] from being read out of range.
  for (std::size_t index : {6, 11, 12, 19, 21}) {
    numbers = numbers && parseUnsigned(words[index], 10).has_value();
  }
  FUZZ_CHECK(stat.has_value() == (pidMatches && numbers));
  if (!stat) return;
  FUZZ_CHECK(stat->command == text.substr(open + 1, close - open - 1));
  FUZZ_CHECK(stat->state == words[0]);
  FUZZ_CHECK(stat->flags == parseUnsigned(words[6], 10));
  FUZZ_CHECK(stat->utime == parseUnsigned(words[11], 10));
  FUZZ_CHECK(stat->stime == parseUnsigned(words[12], 10));
  FUZZ_CHECK(stat->startTime == parseUnsigned(words[19], 10));
  FUZZ_CHECK(stat->rss == parseUnsigned(words[21], 10));
  FUZZ_CHECK(isReportedProcess(*stat) == ((stat->flags & kKernelThreadFlag) == 0 &&
                                          stat->startTime != 0 && stat->state.size() == 1));

  // The command as the record writes it.
  std::ostringstream record;
  RecordWriter writer(record);
  // The line comes out as "t", a tab, the field and a newline, hence two characters cut in front
  // and three in all. The writer gets the trimmed command and sanitizeField the raw one, so both
  // must agree on outer blanks.
  writer.begin("t").text(trimView(stat->command)).end();
  const std::string line = record.str();
  const std::string_view safe = std::string_view(line).substr(2, line.size() - 3);
  FUZZ_CHECK(safe == sanitizeField(stat->command));
  FUZZ_CHECK(fuzz::sanitized(safe));
}

// The first line starting with "Uid:" decides alone, even if its number is missing or too large;
// later ones are not consulted. "Uid: 1000 1001" gives 1000, while 4294967296 gives no uid.
void checkStatus(std::string_view text) {
  std::optional<std::uint32_t> expected;
  for (std::string_view line : splitAt(text, '\n')) {
    if (!startsWith(line, "Uid:")) continue;
    std::vector<std::string_view> words = splitWhitespaceViews(line);
    std::optional<std::uint64_t> uid =
        words.size() >= 2 ? parseUnsigned(words[1], 10) : std::nullopt;
    if (uid && *uid <= UINT32_MAX) expected = static_cast<std::uint32_t>(*uid);
    break;
  }
  FUZZ_CHECK(parseStatusUid(text) == expected);
}

// Checks each line by itself, then the whole table. Three fields are enough, so "root:x:0" is an
// entry, and the empty piece after a final newline has one field and yields none.
void checkPasswd(std::string_view text) {
  UserNameTable expected;
  for (std::string_view line : splitAt(text, '\n')) {
    const std::vector<std::string_view> pieces = splitAt(line, ':');
    const std::optional<PasswdEntry> entry = parsePasswdLine(line);
    std::optional<std::uint64_t> uid =
        pieces.size() >= 3 ? parseUnsigned(pieces[2], 10) : std::nullopt;
    // A uid beyond 32 bits is refused rather than cut to its low bits.
    const bool usable = uid && *uid <= UINT32_MAX;
    FUZZ_CHECK(entry.has_value() == usable);
    if (!entry) continue;
    FUZZ_CHECK(entry->uid == *uid);
    FUZZ_CHECK(entry->name == sanitizeField(pieces[0]));
    FUZZ_CHECK(fuzz::sanitized(entry->name));
    expected.assign(entry->uid, entry->name);
  }
  FUZZ_CHECK(parsePasswd(text) == expected);
}

// Sums words 1 to 3 and 6 to 8, leaving out 4 and 5, the idle and I/O wait columns: "cpu 1 2 3 4 5
// 6 7 8" gives 27. A per-core "cpu0" line or one with fewer than nine words gives 0, and an
// unreadable word adds 0.
void checkBusyTicks(std::string_view text) {
  const std::string_view line = text.substr(0, text.find('\n'));
  const std::vector<std::string_view> words = splitWhitespaceViews(line);
  std::uint64_t expected = 0;
  if (words.size() >= 9 && words[0] == "cpu") {
    for (std::size_t index : {1, 2, 3, 6, 7, 8}) {
      // Held at the largest value rather than wrapping round.
      const std::uint64_t word = parseUnsigned(words[index], 10).value_or(0);
      expected = expected > UINT64_MAX - word ? UINT64_MAX : expected + word;
    }
  }
  FUZZ_CHECK(parseBusyTicks(line) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::asText(data, size);
  const std::string_view stat = fuzz::nextPiece(rest);
  checkStat(stat);
  checkBusyTicks(stat);
  checkStatus(fuzz::nextPiece(rest));
  // The passwd text is whatever remains, so it can still hold zero bytes.
  checkPasswd(rest);
  return 0;
}
