// SPDX-License-Identifier: MIT
// The collector run in this process against fixture trees: bad input record by
// record, and what the cache keeps from one snapshot to the next.

#include "processes/process_collector.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "process_fixture.h"
#include "support/harness.h"

namespace vantrel::test {
namespace {

// The tests lay out a fake proc tree, build a collector over it and compare the process lines of
// its snapshots with records computed from the same field values. Nothing but the collector
// carries state between snapshots, so files changed between two calls on one collector show what
// it remembered and what it read again. The 4 given to each constructor has to match the default
// page size of processRecord, or the expected memory figures no longer agree.
SourcePaths pathsOf(const FixtureTree& tree) {
  SourcePaths paths;
  paths.procRoot = tree.path("proc");
  paths.passwdPath = tree.path("passwd");
  return paths;
}

std::string snapshotOf(ProcessCollector& collector) {
  std::ostringstream out;
  collector.writeSnapshot(out);
  return out.str();
}

// One tree per case with one good process (pid 1, root) beside the bad input.
struct BadInputCase {
  const char* name;
  // Entries are separated by real line feeds; a doubled backslash leaves the escape in the text,
  // for apply to turn into file content.
  const char* tree;
  std::vector<std::string> extra;  // records besides that of pid 1
};

TEST(ProcessCollector, BadInputLeavesOutOnlyTheRecordsItSpoils) {
  const StatFields f;
  // Values just past a type's range are chosen so that a wrapped result would look valid: cut to
  // 32 bits, uid 4294967296 becomes 0 (root) and process ID 4294967297 becomes 1. In the last case
  // 18446744073709551615 + 1 and 4611686018427387904 * 4 would both wrap to 0, while the expected
  // record holds the 64-bit maximum for each.
  const BadInputCase cases[] = {
      {"names that are no process IDs",
       "proc/self -> 1\nproc/net/\nproc/1a/stat: 1 (x) S\nproc/-2/\nproc/+3/",
       {}},
      {"a process directory without files", "proc/20/", {}},
      {"stat is a directory", "proc/20/stat/\nproc/20/status: Uid:\\t0\\n", {}},
      {"stat is a dangling link", "proc/20/stat -> nowhere\nproc/20/status: Uid:\\t0\\n", {}},
      {"stat is an endless file", "proc/20/stat -> /dev/zero\nproc/20/status: Uid:\\t0\\n", {}},
      {"stat is empty", "proc/20/stat:\nproc/20/status: Uid:\\t0\\n", {}},
      {"stat truncated",
       "proc/20/stat: 20 (x) S 1 1 1 0 -1 0 1 0 0 0 7 3 0 0 20 0 1 0 9 1\n"
       "proc/20/status: Uid:\\t0\\n",
       {}},
      {"stat is garbage",
       "proc/20/stat: \\x7fELF\\x02\\x01\\x01\\0\\0\\xff(\\n\\t) \\x01\n"
       "proc/20/status: Uid:\\t0\\n",
       {}},
      {"stat of another process",
       "proc/20/stat: 21 (x) S 1 1 1 0 -1 0 1 0 0 0 7 3 0 0 20 0 1 0 "
       "9 1 5\nproc/20/status: Uid:\\t0\\n",
       {}},
      {"stat with nothing before the command",
       "proc/20/stat: (x) S 1 1 1 0 -1 0 1 0 0 0 7 3 0 0 20 0 1 0 9 1 5\n"
       "proc/20/status: Uid:\\t0\\n",
       {}},
      {"a kernel thread",
       "proc/20/stat: 20 (kworker/0:1) I 2 0 0 0 -1 69238880 0 0 0 0 0 9 0 0 "
       "20 0 1 0 9 0 0\nproc/20/status: Uid:\\t0\\n",
       {}},
      {"start time 0",
       "proc/20/stat: 20 (x) S 1 1 1 0 -1 0 1 0 0 0 7 3 0 0 20 0 1 0 0 1 5\n"
       "proc/20/status: Uid:\\t0\\n",
       {}},
      {"no status file",
       "proc/20/stat: 20 (x) S 1 1 1 0 -1 0 1 0 0 0 7 3 0 0 20 0 1 0 9 1 5\n",
       {}},
      {"status without Uid",
       "proc/20/stat: 20 (x) S 1 1 1 0 -1 0 1 0 0 0 7 3 0 0 20 0 1 0 9 1 5\n"
       "proc/20/status: Name:\\tx\\nGid:\\t0\\n",
       {}},
      {"status uid beyond 32 bits",
       "proc/20/stat: 20 (x) S 1 1 1 0 -1 0 1 0 0 0 7 3 0 0 20 0 1 0 9 1 5\n"
       "proc/20/status: Uid:\\t4294967296\\t0\\t0\\t0\\n",
       {}},
      {"a process ID beyond 32 bits",
       "proc/4294967297/stat: 4294967297 (x) S 1 1 1 0 -1 0 1 0 0 0 7 3 0 0 20 0 1 0 9 1 5\n"
       "proc/4294967297/status: Uid:\\t0\\n",
       {}},
      {"a status file without its last line feed",
       "proc/20/stat: 20 (x) S 1 1 1 0 -1 0 1 0 0 0 7 3 0 0 20 0 1 0 9 1 5\n"
       "proc/20/status: Uid:\\t77",
       {"process\t20\t77\tS\t9\t10\t20\tx"}},
      {"counters whose sum and memory product pass 64 bits",
       "proc/20/stat: 20 (x) S 1 1 1 0 -1 0 1 0 0 0 18446744073709551615 1 0 0 20 0 1 0 9 1 "
       "4611686018427387904\nproc/20/status: Uid:\\t0\\n",
       {"process\t20\troot\tS\t9\t18446744073709551615\t18446744073709551615\tx"}},
  };
  for (const auto& c : cases) {
    FixtureTree tree;
    tree.apply("passwd: root:x:0:0::/:\n");
    addProcess(tree, 1, "init", "0");
    tree.apply(c.tree);
    // A new collector for each case: pid 20 with start time 9 occurs in several of them, and a
    // shared cache could answer for a status file that the case means to be bad.
    ProcessCollector collector(pathsOf(tree), 100, 4);
    std::string out = snapshotOf(collector);
    // Checks the whole text, framing lines included, which processRecords below filters out.
    EXPECT_EQ(snapshotProblem(out), "") << c.name << "\n" << out;
    std::vector<std::string> expected = c.extra;
    expected.push_back(processRecord(1, "root", "init", f));
    // Both sides are sorted as text, since records come in directory order. With the default
    // fields pid 1 has 7 + 3 = 10 ticks and 250 * 4 = 1000 KiB.
    EXPECT_EQ(processRecords(out), sorted(expected)) << c.name;
  }
}

TEST(ProcessCollector, WithoutProcRootOnlyTheFramingLines) {
  FixtureTree tree;
  ProcessCollector collector(pathsOf(tree), 100, 4);
  // The 100 is the constructor's argument; the zeros around it stand where uptime and the CPU
  // total would be, as the tree has no proc/uptime or proc/stat.
  EXPECT_EQ(snapshotOf(collector), "schema\tactivity-processes\t1\nsample\t0\t100\t0\n");
}

TEST(ProcessCollector, TheCacheFollowsTheLiveProcesses) {
  FixtureTree tree;
  tree.write("passwd", "root:x:0:0::/:\nalice:x:1000:1000::/:\nbob:x:1001:1001::/:\n");
  StatFields early;
  early.startTime = 100;
  addProcess(tree, 10, "reused", "1000", early);
  addProcess(tree, 11, "ends", "1001");
  addProcess(tree, 12, "stays", "0");
  // One collector serves all three snapshots; a new one would start with an empty cache and prove
  // nothing about what is kept.
  ProcessCollector collector(pathsOf(tree), 100, 4);
  EXPECT_EQ(processRecords(snapshotOf(collector)),
            sorted({processRecord(10, "alice", "reused", early), processRecord(11, "bob", "ends"),
                    processRecord(12, "root", "stays")}));
  EXPECT_EQ(collector.cachedProcessCount(), 3u);

  // pid 10 is reused by a process of another user; 11 ends; 12 keeps its
  // start time, so its status is not read again before its turn (a changed
  // uid there stays unseen); the passwd file is read only once.
  StatFields later;
  // The start time tells two processes with one ID apart: 100 becoming 900 forces a new read of
  // the status, so uid 1001 replaces alice's 1000.
  later.startTime = 900;
  addProcess(tree, 10, "reused", "1001", later);
  tree.remove("proc/11");
  // If this were read, pid 12 would show as alice. The test relies on the turn of pid 12 not
  // coming in the second or third snapshot, so take care when adding snapshots in between.
  tree.write("proc/12/status", statusText("1000"));
  // Uid 1001 now belongs to carol, so bob in the next snapshot proves that the names from the
  // first read are still in use.
  tree.write("passwd", "carol:x:1001:1001::/:\n");
  EXPECT_EQ(
      processRecords(snapshotOf(collector)),
      sorted({processRecord(10, "bob", "reused", later), processRecord(12, "root", "stays")}));
  EXPECT_EQ(collector.cachedProcessCount(), 2u);

  // 11 comes back with its old start time: it left the cache, so it is read afresh.
  addProcess(tree, 11, "ends", "0");
  tree.remove("proc/10");
  // An entry for pid 11 left over from the first snapshot would match the start time 5000 and show
  // bob instead of root.
  EXPECT_EQ(processRecords(snapshotOf(collector)),
            sorted({processRecord(11, "root", "ends"), processRecord(12, "root", "stays")}));
  EXPECT_EQ(collector.cachedProcessCount(), 2u);
}

TEST(ProcessCollector, AProcessWhoseStatusCannotBeReadIsTriedAgain) {
  FixtureTree tree;
  tree.write("proc/10/stat", statText("10", "late"));
  ProcessCollector collector(pathsOf(tree), 100, 4);
  EXPECT_EQ(processRecords(snapshotOf(collector)), std::vector<std::string>{});
  // The failed read must leave no entry behind: the start time does not change, so a cached
  // failure would hide the process in the next snapshot too.
  EXPECT_EQ(collector.cachedProcessCount(), 0u);
  tree.write("proc/10/status", statusText("5"));
  // The tree has no passwd file, so the user is shown as the bare number 5.
  EXPECT_EQ(processRecords(snapshotOf(collector)),
            std::vector<std::string>{processRecord(10, "5", "late")});
}

TEST(ProcessCollector, AReusedProcessIdWhoseStatusFailsIsDropped) {
  FixtureTree tree;
  addProcess(tree, 10, "first", "0");
  ProcessCollector collector(pathsOf(tree), 100, 4);
  EXPECT_EQ(processRecords(snapshotOf(collector)).size(), 1u);
  StatFields later;
  later.startTime = 9999;
  tree.write("proc/10/stat", statText("10", "second", later));
  // Without a Uid line the new owner is unknown, and the cached user belonged to the process that
  // had the ID before, so no record may be written.
  tree.write("proc/10/status", "Name:\tsecond\n");
  EXPECT_EQ(processRecords(snapshotOf(collector)), std::vector<std::string>{});
  EXPECT_EQ(collector.cachedProcessCount(), 0u);
}

TEST(ProcessCollector, APasswdLineCutByTheReadLimitNamesNobody) {
  // Only the first 16 MiB of a passwd file are read: "mallory:x:1000:..."
  // cut there reads as "mallory:x:100", which must not name uid 100.
  FixtureTree tree;
  const std::string head = "alice:x:1000:1000::/:\n";
  const std::string cut = "mallory:x:100";
  const std::size_t limit = 16u * 1024u * 1024u;
  // The filler makes the limit fall right after the cut text: 22 bytes of head, 16777180 of '#',
  // one line feed and 13 of cut add up to 16777216.
  std::string passwd = head + std::string(limit - head.size() - cut.size() - 1, '#') + "\n";
  passwd += cut + "0:1000::/:\n";
  tree.write("passwd", passwd);
  addProcess(tree, 10, "a", "1000");
  addProcess(tree, 11, "b", "100");
  ProcessCollector collector(pathsOf(tree), 100, 4);
  // Alice is a check as well: a later passwd line wins for the same uid, so reading past the limit
  // would name pid 10 mallory.
  EXPECT_EQ(processRecords(snapshotOf(collector)),
            sorted({processRecord(10, "alice", "a"), processRecord(11, "100", "b")}));
}

TEST(ProcessCollector, LargeFilesAreReadWhole) {
  // Bigger than any buffer the collector starts with: the command's ") " and
  // the Uid line are far into their files.
  FixtureTree tree;
  const std::string longCommand(100000, 'c');
  // The command itself contains ") ", so its end is the last one in the file; stopping at the
  // first would lose half the name and take "(" for the state.
  tree.write("proc/10/stat", statText("10", longCommand + ") (" + longCommand));
  // The 200000 empty lines have to be skipped one by one before the Uid line is found.
  tree.write("proc/10/status", std::string(200000, '\n') + "Uid:\t42\n");
  ProcessCollector collector(pathsOf(tree), 100, 4);
  EXPECT_EQ(processRecords(snapshotOf(collector)),
            std::vector<std::string>{processRecord(10, "42", longCommand + ") (" + longCommand)});
}

}  // namespace
}  // namespace vantrel::test
