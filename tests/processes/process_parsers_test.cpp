// SPDX-License-Identifier: MIT
#include "processes/process_parsers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/text.h"

namespace vantrel {
namespace {

using namespace std::string_literals;

// The fields after the command of a sleeping process: state S, flags 4194560,
// utime 7, stime 3, start time 5123, rss 250.
const std::string kTail =
    "S 1 42 42 0 -1 4194560 120 0 0 0 7 3 0 0 20 0 1 0 5123 10000000 250 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0\n";

// The command runs from the first "(" to the last ") ", so it may hold parentheses, tabs and line
// feeds of its own: "42 (x) y) S ..." gives "x) y". The pid in front is compared as a number,
// which is why "+42", "042" and surrounding blanks all match 42.
TEST(ParseProcessStat, TakesTheFiveNumbersAndTheWholeCommand) {
  struct Case {
    std::string text;
    std::string command;
  } cases[] = {
      {"42 (bash) " + kTail, "bash"},
      {"42 (a) (b) " + kTail, "a) (b"},
      {"42 ((sd-pam)) " + kTail, "(sd-pam)"},
      {"42 () " + kTail, ""},
      {"42 (x) y) " + kTail, "x) y"},
      {"42 (tab\there\nand line) " + kTail, "tab\there\nand line"},
      {"  42  (lead) " + kTail, "lead"},
      {"+42 (plus) " + kTail, "plus"},
      {"042 (zero) " + kTail, "zero"},
  };
  for (const auto& c : cases) {
    auto stat = parseProcessStat(c.text, 42);
    // Stops the test here, since the checks below dereference the optional.
    ASSERT_TRUE(stat) << c.text;
    EXPECT_EQ(stat->command, c.command);
    EXPECT_EQ(stat->state, "S");
    EXPECT_EQ(stat->flags, 4194560u);
    EXPECT_EQ(stat->utime, 7u);
    EXPECT_EQ(stat->stime, 3u);
    EXPECT_EQ(stat->startTime, 5123u);
    EXPECT_EQ(stat->rss, 250u);
  }
}

TEST(ParseProcessStat, RejectsWhatIsNotAStatLineOfThatProcess) {
  // 21 words from the state on; rss would be the 22nd, so the line ends one word too early.
  const std::string fields21 = "S 1 42 42 0 -1 4194560 120 0 0 0 7 3 0 0 20 0 1 0 5123 100";
  // The lines with a bad number spoil one of the five parsed fields each and keep the rest valid,
  // so a parser that skipped the check of any one field would fail here. The last rss is 2^64, one
  // more than fits.
  const std::string cases[] = {
      "",
      "(bash) " + kTail,     // nothing before the parenthesis
      " (bash) " + kTail,    // only a blank before it
      "43 (bash) " + kTail,  // another process
      "x42 (bash) " + kTail,
      "-42 (bash) " + kTail,
      "42 bash " + kTail,                                                    // no parentheses
      "42 (bash)" + kTail,                                                   // no ") "
      "42 ) (bash " + kTail,                                                 // ") " before the "("
      "42 (bash) " + fields21,                                               // truncated before rss
      "42 (bash) S 1 42 42 0 -1 x 120 0 0 0 7 3 0 0 20 0 1 0 5123 1 250",    // flags
      "42 (bash) S 1 42 42 0 -1 0 120 0 0 0 -7 3 0 0 20 0 1 0 5123 1 250",   // utime
      "42 (bash) S 1 42 42 0 -1 0 120 0 0 0 7 3.5 0 0 20 0 1 0 5123 1 250",  // stime
      "42 (bash) S 1 42 42 0 -1 0 120 0 0 0 7 3 0 0 20 0 1 0 0x10 1 250",    // start time
      "42 (bash) S 1 42 42 0 -1 0 120 0 0 0 7 3 0 0 20 0 1 0 5123 1 "
      "18446744073709551616",  // rss beyond 64 bits
      "42 (bash) \x7f\x45\x4c\x46\x02\x01\x01",
  };
  for (const auto& text : cases) EXPECT_FALSE(parseProcessStat(text, 42)) << text;
}

TEST(ParseProcessStat, OtherFieldsMayHoldAnything) {
  // Letters stand in the fields the parser does not use, and numbers only at its five positions:
  // flags 0, utime 1, stime 2, start time 99 and rss 3. Words after rss are ignored.
  auto stat = parseProcessStat("7 (x) Zz a b c d e 0 f g h i 1 2 j k l m n o 99 p 3 and more\n", 7);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->state, "Zz");
  EXPECT_EQ(stat->startTime, 99u);
  EXPECT_EQ(stat->rss, 3u);
  EXPECT_FALSE(isReportedProcess(*stat));  // a two-character state
}

TEST(IsReportedProcess, LeavesOutKernelThreadsAndProcessesWithoutAStartTime) {
  // Starts from a process that is reported and then breaks one condition at a time, restoring the
  // previous one before the next.
  ProcessStat stat;
  stat.state = "R";
  stat.startTime = 1;
  EXPECT_TRUE(isReportedProcess(stat));
  // 0x00200000 is the flag Linux sets on kernel threads. The extra 0x40 shows that the bit is
  // tested within the flags, not the whole value compared.
  stat.flags = 0x00200000 | 0x40;
  EXPECT_FALSE(isReportedProcess(stat));
  // The neighbouring bit, also set in the 4194560 of ordinary processes in these tests, must not
  // hide a process.
  stat.flags = 0x00400000;
  EXPECT_TRUE(isReportedProcess(stat));
  stat.startTime = 0;
  EXPECT_FALSE(isReportedProcess(stat));
  stat.startTime = 1;
  stat.state = "";
  EXPECT_FALSE(isReportedProcess(stat));
}

// The four numbers of a Uid line are the real, effective, saved and file system uid. The first
// case has 1000 followed by zeros, so taking any but the first would give root.
TEST(ParseStatusUid, TakesTheRealUidOfTheFirstUidLine) {
  struct Case {
    std::string status;
    std::optional<std::uint32_t> uid;
  } cases[] = {
      {"Name:\tbash\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t100\t100\t100\t100\n", 1000},
      {"Uid:\t0\t0\t0\t0", 0},
      {"Uid: 4294967295 1 2 3\n", 4294967295u},
      {"Uid:\t7\nUid:\t8\n", 7},
      {"Name:\tx\nGid:\t1\t1\t1\t1\n", std::nullopt},
      {"", std::nullopt},
      {"Uid:\n", std::nullopt},
      {" Uid:\t5\n", std::nullopt},                   // not at the start of the line
      {"Uid:\t4294967296\t0\t0\t0\n", std::nullopt},  // beyond 32 bits
      {"Uid:\t-1\t0\t0\t0\n", std::nullopt},
      {"Uid:\tabc\t0\nUid:\t9\n", std::nullopt},  // only the first Uid line counts
      {"NotUid:\t5\nUid:\t6\t6\t6\t6\n", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(parseStatusUid(c.status), c.uid) << c.status;
}

// A line needs a name, a second field and a uid of digits only; whatever follows is optional, so
// "short:x:7" is usable. An empty name is kept as such, and " odd\tname " becomes "odd name"
// because names end up in tab-separated records.
TEST(ParsePasswdLine, KeysTheSanitizedNameByA32BitUid) {
  struct Case {
    std::string line;
    bool usable;
    std::uint32_t uid;
    std::string name;
  } cases[] = {
      {"root:x:0:0:root:/root:/bin/bash", true, 0, "root"},
      {"alice:x:1000:1000::/home/alice:/bin/sh", true, 1000, "alice"},
      {"short:x:7", true, 7, "short"},
      {"trailing:x:8:", true, 8, "trailing"},
      {":x:9:9::/:", true, 9, ""},
      {" odd\tname :x:10:10::/:", true, 10, "odd name"},
      {"max:x:4294967295:1::/:", true, 4294967295u, "max"},
      {"wide:x:4294968296:1::/:", false, 0, ""},  // 2^32 + 1000 is not uid 1000
      {"wide:x:18446744073709551616:1::/:", false, 0, ""},
      {"two:x", false, 0, ""},
      {"one", false, 0, ""},
      {"", false, 0, ""},
      {"bad:x:10a:1::/:", false, 0, ""},
      {"blank:x: 10:1::/:", false, 0, ""},
      {"empty:x::1::/:", false, 0, ""},
      {"neg:x:-1:1::/:", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto entry = parsePasswdLine(c.line);
    ASSERT_EQ(entry.has_value(), c.usable) << c.line;
    // An unusable line has no entry to look into; the uid and name given in its case are only
    // fillers.
    if (!entry) continue;
    EXPECT_EQ(entry->uid, c.uid) << c.line;
    EXPECT_EQ(entry->name, c.name) << c.line;
  }
}

TEST(ParsePasswd, LastLineOfAUidWinsAndBadLinesAreSkipped) {
  UserNameTable table = parsePasswd(
      "root:x:0:0::/:\n"
      "\n"
      "garbage\n"
      "alice:x:1000:1000::/:\n"
      "impostor:x:4294968296:0::/:\n"
      "alias:x:1000:1000::/:\n"
      "last:x:2000");
  // uid 1000 belongs to alias, the later of its two lines, and uid 2000 is found although its line
  // ends without a line feed.
  EXPECT_EQ(table, (UserNameTable{{0, "root"}, {1000, "alias"}, {2000, "last"}}));
  EXPECT_TRUE(parsePasswd("").empty());
}

// The flat table against a map of strings: uids at both ends of the range,
// uids that share their low bits, thousands of them (so the table grows many
// times), names replaced by later lines and names that are blank once made
// field-safe.
TEST(UserNameTable, KeepsTheLastFieldSafeNameOfEveryUid) {
  UserNameTable table;
  std::unordered_map<std::uint32_t, std::string> expected;
  // Feeds the table and the reference map alike. The map gets the name already sanitized, while
  // the table has to do that itself.
  auto add = [&](std::uint32_t uid, const std::string& name) {
    table.assign(uid, name);
    expected[uid] = sanitizeField(name);
  };
  // With both 0 and 2^32 - 1 in use, a table that reserved either value as its mark for an empty
  // slot would fail.
  add(0, "root");
  add(4294967295u, "max");
  add(4294967294u, "nfsnobody");
  // (Appended rather than "u" + ...: g++ 12 at -O3 warns falsely (-Wrestrict)
  // on inserting a literal in front of a temporary string.)
  for (std::uint32_t i = 0; i < 20000; ++i)
    add(i * 65536u, std::string("u").append(std::to_string(i)));
  // Renames every third uid after the table has grown, so replacing must find the existing entry,
  // not add a second one. The leading tab must vanish from the stored name.
  for (std::uint32_t i = 0; i < 20000; i += 3) add(i * 65536u, "\trenamed " + std::to_string(i));
  // A blank name still makes an entry: find must return an empty name for uids 7 and 8, not
  // nullopt.
  add(7, " \t ");
  add(8, "");
  add(0, "root again\r");
  // Counts distinct uids, not calls of assign: 20000 multiples of 65536 including 0, the two at
  // the top of the range, 7 and 8 make 20004.
  EXPECT_EQ(table.size(), expected.size());
  for (const auto& [uid, name] : expected) {
    ASSERT_EQ(table.find(uid), std::optional<std::string_view>(name)) << uid;
  }
  // Absent uids close to stored ones: 65535 and 65537 lie on either side of 65536, and 4294967293
  // just below the two highest.
  for (std::uint32_t uid : {1u, 65535u, 65537u, 4294901761u, 4294967293u})
    EXPECT_EQ(table.find(uid), std::nullopt) << uid;
  EXPECT_EQ(UserNameTable().find(0), std::nullopt);
  // The one entry on the right agrees with the table, so equality must also take the entries only
  // one side has into account.
  EXPECT_FALSE(table == UserNameTable({{0, "root again"}}));
}

// Idle and iowait, the fourth and fifth numbers, are left out, and so are the guest times after
// steal, which Linux already counts within user and nice. The first case gives 100 + 20 + 30 + 6 +
// 7 + 8 = 171.
TEST(ParseBusyTicks, SumsUserNiceSystemIrqSoftirqAndSteal) {
  struct Case {
    std::string line;
    std::uint64_t busy;
  } cases[] = {
      {"cpu  100 20 30 400 50 6 7 8 9 10", 171},
      {"cpu 1 2 3 4 5 6 7 8", 27},
      {"cpu 1 2 3 4 5 6 7", 0},  // 8 words
      {"cpu0 1 2 3 4 5 6 7 8", 0},
      {"intr 1 2 3 4 5 6 7 8", 0},
      {"cpu 1 x 3 99 99 6 -7 8", 18},
      {"cpu 18446744073709551615 0 0 0 0 0 0 1", 18446744073709551615u},  // held, not wrapped
      {"", 0},
  };
  // A line that is not the total "cpu" line or lacks the steal column gives 0. A single unreadable
  // number only counts as 0 itself: with "x" and "-7" the sum is 1 + 3 + 6 + 8 = 18.
  for (const auto& c : cases) EXPECT_EQ(parseBusyTicks(c.line), c.busy) << c.line;
}

}  // namespace
}  // namespace vantrel
