// SPDX-License-Identifier: MIT
// The processes snapshot end to end: fixture machines through the binary, the
// cache of a long-lived reader, and the real /proc while processes come and go.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process_fixture.h"
#include "support/harness.h"

namespace vantrel::test {
namespace {

using namespace std::string_literals;

// Checks the process records the program prints, both in a single run and from a reader that
// answers repeated requests. The fixture tests run it on a made-up machine with a fixed clock tick
// and page size, so records can be compared exactly whatever the host. The tests on the real /proc
// can only check the form of a snapshot and who is in it. For one of them ProcessChurn forks and
// reaps children on a second thread, so that the process list changes while it is read.
std::map<std::string, std::string> environmentOf(const FixtureTree& tree) {
  auto env = fixtureEnvironment(tree);
  env["ZORVIK_SYSTEM_STATS_CLOCK_TICKS"] = "250";
  env["ZORVIK_SYSTEM_STATS_PAGE_SIZE"] = "16384";
  return env;
}

std::string headOf(std::string_view snapshot) {
  auto all = lines(snapshot);
  // A snapshot of fewer than two lines comes back whole, so a failed comparison shows what was
  // printed.
  return all.size() < 2 ? std::string(snapshot) : all[0] + "\n" + all[1] + "\n";
}

// A small machine: users from a passwd file with its quirks, commands that
// need care, and the processes a snapshot leaves out.
void buildMachine(FixtureTree& tree) {
  // The passwd lines try the user lookup. Uid 1001 appears twice and the expected record carries
  // the later name, robert. 4294968296 is 2^32 + 1000, so a uid cut to 32 bits would turn alice
  // into impostor.
  tree.apply(R"(
    proc/uptime: 350.47 234.90\n
    proc/stat: cpu  100 20 30 400 50 6 7 8 9 10\ncpu0 1 1 1 1 1 1 1 1 1 1\n
    proc/self -> 1
    proc/net/dev: nothing here\n
    passwd: root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/sh\nbob:x:1001:1001::/:\nshort:x\nnonumber:x:abc:0::/:\nimpostor:x:4294968296:0::/:\nrobert:x:1001:1001::/:\n
  )");
  StatFields init;
  init.utime = 120;
  init.stime = 80;
  init.startTime = 1;
  init.rss = 3000;
  addProcess(tree, 1, "systemd", "0", init);
  addProcess(tree, 900, "bash", "1000");
  // The name itself holds a closing parenthesis, so a parser that ends it at the first one in the
  // stat line would misread every field after it.
  addProcess(tree, 901, "a) (b", "1001");
  StatFields zombie;
  zombie.state = "Z";
  zombie.rss = 0;
  // No passwd line has uid 4242, so the number stands in for the name. The tab and line feed must
  // come out as spaces, or they would split the record.
  addProcess(tree, 902, "tab\there\nnew line", "4242", zombie);
  addProcess(tree, 903, " \t(sd-pam)\r ", "1000");
  StatFields kernelThread;
  // The flags make process 2 a kernel thread. Neither it nor 904, which has no status file, is
  // among the expected records.
  kernelThread.flags = 0x00208040;
  addProcess(tree, 2, "kthreadd", "0", kernelThread);
  tree.write("proc/904/stat", statText("904", "no-status"));
}

TEST(ProcessesSnapshot, FixtureMachine) {
  FixtureTree tree;
  buildMachine(tree);
  RunResult result = run("--activity-processes", environmentOf(tree));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(snapshotProblem(result.out), "") << result.out;
  // The last field adds up the busy times of the cpu line: 100 + 20 + 30 + 6 + 7 + 8 = 171. Idle
  // 400 and iowait 50 stay out, as do the guest times 9 and 10, which the kernel already counts in
  // user and nice.
  EXPECT_EQ(headOf(result.out), "schema\tactivity-processes\t1\nsample\t350.47\t250\t171\n");
  // These values must match those in buildMachine. The 16 given to each record below is the page
  // size in KiB, 16384 / 1024.
  StatFields init;
  init.utime = 120;
  init.stime = 80;
  init.startTime = 1;
  init.rss = 3000;
  StatFields zombie;
  zombie.state = "Z";
  zombie.rss = 0;
  EXPECT_EQ(processRecords(result.out),
            sorted({
                processRecord(1, "root", "systemd", init, 16),
                processRecord(900, "alice", "bash", {}, 16),
                processRecord(901, "robert", "a) (b", {}, 16),
                processRecord(902, "4242", "tab here new line", zombie, 16),
                processRecord(903, "alice", "(sd-pam)", {}, 16),
            }));
}

TEST(ProcessesSnapshot, WithoutAPasswdFileUsersAreUids) {
  FixtureTree tree;
  buildMachine(tree);
  tree.remove("passwd");
  tree.mkdir("passwd");  // unreadable as a file
  RunResult result = run("--activity-processes", environmentOf(tree));
  auto records = processRecords(result.out);
  // Fatal on a mismatch, because the lines below index into the records.
  ASSERT_EQ(records.size(), 5u) << result.out;
  EXPECT_EQ(fields(records[0])[2], "0");
  EXPECT_EQ(fields(records[1])[2], "1000");
  EXPECT_EQ(fields(records[2])[2], "1001");
}

// The shell writes a process entry for its own pid, then becomes the program.
TEST(ProcessesSnapshot, TheProgramLeavesItselfOut) {
  FixtureTree tree;
  addProcess(tree, 1, "init", "0");
  const std::string proc = tree.path("proc");
  // exec keeps the shell's pid, so the entry made under $$ becomes the program's own. sed changes
  // just the pid and name of process 1's stat line.
  const std::string script =
      "echo $$; mkdir \"" + proc + "/$$\" && cp \"" + proc + "/1/status\" \"" + proc +
      "/$$/status\" && sed \"s/^1 (init)/$$ (me)/\" \"" + proc + "/1/stat\" > \"" + proc +
      "/$$/stat\" && exec \"" + builtBinary() + "\" --activity-processes";
  RunOptions options;
  options.binary = "/bin/sh";
  options.args = {"-c", script};
  options.env = environmentOf(tree);
  RunResult result = run(options);
  ASSERT_EQ(result.status, 0) << result.err;
  // The program's own entry is a complete record of a user process, and left out.
  EXPECT_EQ(processRecords(result.out),
            std::vector<std::string>{processRecord(1, "0", "init", {}, 16)});
}

TEST(ProcessesSnapshot, AReaderKeepsUsersUntilAProcessIdIsReused) {
  FixtureTree tree;
  tree.write("passwd", "root:x:0:0::/:\nalice:x:1000:1000::/:\nbob:x:1001:1001::/:\n");
  StatFields first;
  first.startTime = 100;
  addProcess(tree, 10, "first", "1000", first);
  addProcess(tree, 11, "ends", "1001");
  ReaderSession reader({"--activity-reader"}, environmentOf(tree));
  std::string answer = reader.request("processes", "processes");
  EXPECT_EQ(processRecords(answer), sorted({processRecord(10, "alice", "first", first, 16),
                                            processRecord(11, "bob", "ends", {}, 16)}));

  StatFields second;
  second.startTime = 200;
  second.utime = 1;
  addProcess(tree, 10, "second", "0", second);
  tree.remove("proc/11");
  answer = reader.request("processes", "processes");
  EXPECT_EQ(processRecords(answer),
            std::vector<std::string>{processRecord(10, "root", "second", second, 16)});

  // Back with the old start time but another user: it had left the cache.
  addProcess(tree, 11, "ends", "1000");
  tree.write("proc/10/status", statusText("1001"));  // unread: start time unchanged, not its turn
  answer = reader.request("processes", "processes");
  EXPECT_EQ(processRecords(answer), sorted({processRecord(10, "root", "second", second, 16),
                                            processRecord(11, "alice", "ends", {}, 16)}));
  EXPECT_EQ(reader.finish().status, 0);
}

// Processes that drop from root to another user keep their start time; a
// reader reads each one's user again in its turn, so every change shows within
// twenty requests and no request reads every status file. A process whose
// status can no longer be read keeps the user it had.
TEST(ProcessesSnapshot, AReaderSeesAChangedUserWithinTwentyRequests) {
  FixtureTree tree;
  tree.write("passwd", "root:x:0:0::/:\nalice:x:1000:1000::/:\n");
  const std::vector<std::uint64_t> pids = {40, 41, 42, 43, 44, 45};
  for (std::uint64_t pid : pids) addProcess(tree, pid, "service", "0");
  addProcess(tree, 46, "lasting", "0");
  ReaderSession reader({"--activity-reader"}, environmentOf(tree));
  std::string answer = reader.request("processes", "processes");
  ASSERT_EQ(processRecords(answer).size(), pids.size() + 1) << answer;

  for (std::uint64_t pid : pids)
    tree.write("proc/" + std::to_string(pid) + "/status", statusText("1000"));
  tree.remove("proc/46/status");
  std::set<std::uint64_t> changed;  // the processes that show the new user
  for (int request = 1; request <= 20; ++request) {
    answer = reader.request("processes", "processes");
    const std::vector<std::string> records = processRecords(answer);
    auto has = [&](const std::string& record) {
      return std::find(records.begin(), records.end(), record) != records.end();
    };
    std::set<std::uint64_t> now;
    for (std::uint64_t pid : pids) {
      if (has(processRecord(pid, "alice", "service", {}, 16))) {
        now.insert(pid);
      } else {
        EXPECT_TRUE(has(processRecord(pid, "root", "service", {}, 16))) << answer;
      }
    }
    EXPECT_TRUE(has(processRecord(46, "root", "lasting", {}, 16))) << answer;
    EXPECT_EQ(records.size(), pids.size() + 1) << answer;
    // A user read again is shown from then on; no request reads them all.
    EXPECT_TRUE(std::includes(now.begin(), now.end(), changed.begin(), changed.end()));
    EXPECT_LT(now.size() - changed.size(), pids.size()) << "request " << request;
    changed = now;
  }
  EXPECT_EQ(changed.size(), pids.size());
  EXPECT_EQ(reader.finish().status, 0);
}

// Short-lived children, started and reaped in a loop until stopped; each
// sleeps a moment, so snapshots meet processes that start, end and linger as
// zombies while the directory is walked.
class ProcessChurn {
 public:
  ProcessChurn() : thread_([this] { churn(); }) {}
  ~ProcessChurn() {
    // The flag must be set before the join, or the loop in churn would never end.
    stop_ = true;
    thread_.join();
  }
  int started() const { return started_; }

 private:
  void churn() {
    std::vector<pid_t> children;
    unsigned seed = 1;
    while (!stop_) {
      while (children.size() < 40) {
        // Unsigned arithmetic wraps, which this generator relies on. From seed 1 it gives
        // 1103527590; shifted right by 16 that is 16838, and modulo 3000 the first child sleeps
        // 1838 microseconds.
        seed = seed * 1103515245u + 12345u;
        const useconds_t pause = (seed >> 16) % 3000;
        pid_t child = ::fork();
        // The child leaves through _exit, so it neither runs the test's exit handlers nor flushes
        // its copy of the output buffers.
        if (child == 0) {
          ::usleep(pause);
          ::_exit(0);
        }
        // When no more processes can be had, go on to reap some and try again in the next round.
        if (child < 0) break;
        children.push_back(child);
        ++started_;
      }
      // waitpid gives 0 for a child still running, which stays in the list; a reaped child or an
      // error drops out.
      std::erase_if(children, [](pid_t child) { return ::waitpid(child, nullptr, WNOHANG) != 0; });
      ::usleep(200);
    }
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
  }

  // Members are initialised in the order declared, so both atomics are ready before thread_ starts
  // churn.
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::thread thread_;
};

TEST(ProcessesSnapshot, RealProcWhileProcessesComeAndGo) {
  const std::map<std::string, std::string> env;  // the real /proc and /etc/passwd
  ProcessChurn churn;
  ReaderSession reader({"--activity-reader"}, env);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int snapshots = 0;
  // Runs for at least three seconds and at least 20 snapshots, so a slow machine still gets enough
  // rounds.
  while (std::chrono::steady_clock::now() < deadline || snapshots < 20) {
    std::string answer = reader.request("processes", "processes");
    ASSERT_TRUE(answer.size() > 13 && answer.ends_with("snapshot-end\tprocesses\n")) << answer;
    // The closing line is 12 + 1 + 9 + 1 = 23 characters long, and the check above has made sure
    // it is there.
    std::string snapshot = answer.substr(0, answer.size() - 23);
    ASSERT_EQ(snapshotProblem(snapshot), "") << snapshot;
    ASSERT_FALSE(processRecords(snapshot).empty());
    if (snapshots % 5 == 0) {
      RunResult oneShot = run("--activity-processes", env);
      ASSERT_EQ(oneShot.status, 0);
      ASSERT_EQ(snapshotProblem(oneShot.out), "") << oneShot.out;
    }
    ++snapshots;
  }
  EXPECT_EQ(reader.finish().status, 0);
  // Guards against a run that passes only because hardly any process came or went.
  EXPECT_GT(churn.started(), 100);
}

TEST(ProcessesSnapshot, RealProcShowsThisTestAndNotTheProgram) {
  RunOptions options;
  options.binary = "/bin/sh";
  options.args = {"-c", "echo $$; exec \"" + builtBinary() + "\" --activity-processes"};
  RunResult result = run(options);
  ASSERT_EQ(result.status, 0);
  // The first line is the pid echoed by the shell, which the program keeps through exec; the
  // snapshot starts after it.
  const std::size_t newline = result.out.find('\n');
  const std::string self = result.out.substr(0, newline);
  const std::string snapshot = result.out.substr(newline + 1);
  EXPECT_EQ(snapshotProblem(snapshot), "") << snapshot;
  // Whoever runs the tests: their name from the user database, or the number.
  const std::string uid = std::to_string(::getuid());
  const passwd* entry = ::getpwuid(::getuid());
  const std::string name = entry != nullptr ? entry->pw_name : uid;
  bool sawTest = false;
  for (const auto& record : processRecords(snapshot)) {
    auto f = fields(record);
    EXPECT_NE(f[1], self);
    // The number is accepted too, since getpwuid may know users that /etc/passwd does not list.
    if (f[1] == std::to_string(::getpid())) sawTest = f[2] == name || f[2] == uid;
  }
  EXPECT_TRUE(sawTest) << "no process record for this test run by " << name;
}

}  // namespace
}  // namespace vantrel::test
