// SPDX-License-Identifier: MIT
// The command line, the exit statuses and the two reader loops, end to end.

#include "app/run_modes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/harness.h"
#include "support/record_widths.h"

namespace vantrel::test {
namespace {

// Compared whole with standard error, so a mode added to the program's usage text or a change of
// its wording has to be made here as well.
const char* const kUsage =
    "Usage: vantrel [--bar-widget|--activity-reader|--activity-resources|--activity-processes|"
    "--activity-thermals|--activity-gpus|--activity-process-power|--activity-process-power-"
    "reader|--activity-storage|--activity-system|--activity-cgroups|--activity-sensors|--activity-"
    "gpu-processes]\n";

class RunModes : public ::testing::Test {
 protected:
  // The ten different cpu counters let a test tell from a sum which of them were added. The first
  // uptime number, 123.45, is what the sample lines are expected to carry. GoogleTest builds the
  // fixture anew for each test, so a test may change env and tree freely.
  void SetUp() override {
    tree.apply(R"(
      proc/uptime: 123.45 99.00\n
      proc/stat: cpu 1 2 3 4 5 6 7 8 9 10\n
      sys/
    )");
    env = fixtureEnvironment(tree);
  }
  FixtureTree tree;
  std::map<std::string, std::string> env;
};

TEST_F(RunModes, NoArgumentWritesNothingAndSucceeds) {
  // The argument list is really empty here. An empty string as the argument is another case, which
  // the test of unknown arguments expects to end in status 64.
  RunResult result = run(RunOptions{{}, env, "", "", false, ""});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

TEST_F(RunModes, VersionLine) {
  RunResult result = run("--version", env);
  EXPECT_EQ(result.out, "vantrel " VANTREL_VERSION "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

TEST_F(RunModes, UnknownArgumentsGiveTheUsageText) {
  // Near misses of real options: a value appended, a capital letter, the dashes left out, a mere
  // prefix. Each has to be refused, so options match only as whole words.
  for (const char* argument :
       {"--help", "-h", "--activity-resources=1", "--Version", "activity-gpus", "", "--activity"}) {
    RunResult result = run(argument, env);
    EXPECT_EQ(result.out, "") << argument;
    EXPECT_EQ(result.err, kUsage) << argument;
    EXPECT_EQ(result.status, 64) << argument;
  }
}

// Both options are valid on their own; it is their number that is refused. Unlike a single unknown
// argument, this gives status 64 without the usage text.
TEST_F(RunModes, TwoArgumentsWriteNothing) {
  RunResult result = run(RunOptions{{"--activity-resources", "--version"}, env, "", "", false, ""});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 64);
}

TEST_F(RunModes, OneShotModesWriteOneSnapshotWithoutClosingLine) {
  struct Case {
    const char* option;
    const char* schema;
  } cases[] = {
      {"--activity-resources", "activity-resources"},
      {"--activity-processes", "activity-processes"},
      {"--activity-thermals", "activity-thermals"},
      {"--activity-gpus", "activity-gpus"},
      {"--activity-process-power", "activity-process-power"},
      {"--activity-storage", "activity-storage"},
      {"--activity-system", "activity-system"},
      {"--activity-sensors", "activity-sensors"},
  };
  for (const auto& c : cases) {
    RunResult result = run(c.option, env);
    auto output = lines(result.out);
    // An assertion that ends the test, because the next lines index output[0] and output[1], which
    // would be out of bounds on shorter output.
    ASSERT_GE(output.size(), 2u) << c.option;
    EXPECT_EQ(output[0], std::string("schema\t") + c.schema + "\t1");
    EXPECT_EQ(fields(output[1])[0], "sample");
    // The closing line belongs to the reader loops, where it marks the end of one answer among
    // several; a one-shot run ends with its output.
    EXPECT_EQ(result.out.find("snapshot-end"), std::string::npos) << c.option;
    EXPECT_TRUE(wellFormed(result.out)) << c.option;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

// With no uptime file in the tree the sample line is still written, with 0 for the time.
TEST_F(RunModes, ThermalsOnEmptyRootsIsJustSchemaAndSample) {
  FixtureTree empty;
  RunResult result = run("--activity-thermals", fixtureEnvironment(empty));
  EXPECT_EQ(result.out, "schema\tactivity-thermals\t1\nsample\t0\n");
}

TEST_F(RunModes, ProcessesSampleCarriesClockTicksAndBusyTicks) {
  env["ZORVIK_SYSTEM_STATS_CLOCK_TICKS"] = "+250";
  auto output = lines(run("--activity-processes", env).out);
  // The sum is 27. The idle and iowait counters (4 and 5) and the last two (9 and 10) stay out of
  // it.
  ASSERT_GE(output.size(), 2u);
  // busy = user + nice + system + irq + softirq + steal
  EXPECT_EQ(output[1], "sample\t123.45\t250\t" + std::to_string(1 + 2 + 3 + 6 + 7 + 8));
  // A cpu line one counter short of steal, a file with only a per-core line, and an empty file:
  // each gives 0 busy ticks, while the sample line keeps its full number of fields.
  for (const char* stat : {"cpu 1 2 3 4 5 6 7\n", "cpu0 1 2 3 4 5 6 7 8 9\n", ""}) {
    tree.write("proc/stat", stat);
    output = lines(run("--activity-processes", env).out);
    ASSERT_GE(output.size(), 2u);
    EXPECT_EQ(fields(output[1]).size(), kProcessesSampleFields);
    EXPECT_EQ(fields(output[1])[3], "0") << stat;
  }
}

TEST_F(RunModes, ActivityReaderAnswersOnlyExactKindWords) {
  RunOptions options{{"--activity-reader"}, env, "", "", false, ""};
  // Of the eight lines four are answered: "resources", "gpus" and "storage" once their blanks and
  // carriage return are trimmed, and "processes" although no line feed follows it. Another
  // reader's word, a capital letter, an empty line and two kinds on one line get no answer.
  options.input = "resources\n  gpus \t\npower\nResources\n\nstorage\r\nthermals gpus\nprocesses";
  RunResult result = run(options);
  auto output = lines(result.out);
  std::vector<std::string> closing;
  for (const auto& line : output) {
    if (line.rfind("snapshot-end", 0) == 0) closing.push_back(line);
  }
  EXPECT_EQ(closing,
            (std::vector<std::string>{"snapshot-end\tresources", "snapshot-end\tgpus",
                                      "snapshot-end\tstorage", "snapshot-end\tprocesses"}));
  EXPECT_EQ(output.back(), "snapshot-end\tprocesses");
  EXPECT_TRUE(wellFormed(result.out));
  EXPECT_EQ(result.status, 0);
}

TEST(RequestLine, IsTrimmedAndBoundedWithoutChangingWhatMatches) {
  const std::string blanks(100000, ' ');
  const std::string letters(100000, 'x');
  // The long runs of blanks test both ends of the bound: blanks before a word must not use it up,
  // and blanks after it must not spoil the match. With an x behind the trailing blanks, the line
  // is more than the word and must not be taken for it.
  std::istringstream in("  gpus \t\r\n\n \t\nthermals gpus\n\vgpus\n" + blanks + "resources" +
                        blanks + "\nresources" + blanks + "x\n" + letters + "\nlast");
  std::vector<std::string> requests;
  std::string request;
  while (readRequestLine(in, request)) requests.push_back(request);
  EXPECT_EQ(requests,
            (std::vector<std::string>{
                "gpus", "", "", "thermals gpus",
                "\vgpus",  // only spaces, tabs and carriage returns are trimmed
                "resources",
                // Text beyond the bound after the blanks: kept up to the bound, never a word.
                "resources" + std::string(kMaxRequestBytes - 9, ' '),
                std::string(kMaxRequestBytes, 'x'), "last"}));
  // The loop has to stop because the input ended; "last", which has no line feed, was still
  // returned before that.
  EXPECT_TRUE(in.eof());
}

TEST_F(RunModes, ProcessPowerReaderAnswersOnlySample) {
  // As an ordinary user the power collector follows the settings.
  RunOptions options{{"--activity-process-power-reader"}, env, "", "", true, ""};
  // Only the first and the last line are answered, the last after trimming; "samples" and "sample
  // now" merely begin with the word. Each answer repeats the schema line.
  options.input = "sample\nsamples\nsample now\n sample\r\n";
  RunResult result = run(options);
  EXPECT_EQ(result.out,
            "schema\tactivity-process-power\t1\nsample\t123.45\nsnapshot-end\tpower\n"
            "schema\tactivity-process-power\t1\nsample\t123.45\nsnapshot-end\tpower\n");
  EXPECT_EQ(result.status, 0);
}

TEST_F(RunModes, AsRootThePowerCollectorIgnoresThePathSettings) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root makes the power collector ignore the path settings";
  // The other collectors follow the settings; power reads the real proc root.
  EXPECT_EQ(lines(run("--activity-thermals", env).out).at(1), "sample\t123.45");
  // Only the difference from the fixture's time can be checked, as the machine's real uptime is
  // not known beforehand.
  EXPECT_NE(lines(run("--activity-process-power", env).out).at(1), "sample\t123.45");
  // The same mode and settings, run as an ordinary user, follow the fixture again: the user
  // decides, not the mode alone.
  RunOptions nobody{{"--activity-process-power"}, env, "", "", true, ""};
  EXPECT_EQ(lines(run(nobody).out).at(1), "sample\t123.45");
}

// A status bar starts the program with SIGPIPE at its default action; every
// run of a test must too, however many runs came before it.
TEST(Harness, ChildrenStartWithTheDefaultPipeAction) {
  for (int i = 0; i < 2; ++i) {
    // Ignored signals stay ignored across exec, so grep, reading its own status file, reports what
    // the harness handed to its child.
    RunOptions options{{"^SigIgn:", "/proc/self/status"}, {}, "", "", false, "/bin/grep"};
    RunResult result = run(options);
    ASSERT_EQ(result.status, 0);
    // The value after the colon is a hexadecimal mask in which signal n has bit n - 1. SIGPIPE is
    // 13 on Linux, so an ignored one would show as 0x1000.
    std::uint64_t ignored = std::stoull(result.out.substr(result.out.find(':') + 1), nullptr, 16);
    EXPECT_EQ(ignored & (std::uint64_t{1} << (SIGPIPE - 1)), 0u) << "run " << i;
  }
}

// The program leaves its own process out of its lists, so a child must never
// run under a process ID that its fixture tree lists: the next few IDs the
// kernel would hand out are put in the tree, and the child gets another.
TEST(Harness, ChildrenNeverRunUnderAProcessIdOfTheirFixture) {
  for (int round = 0; round < 3; ++round) {
    FixtureTree tree;
    int last = 0;
    // Read right before the run, as any process started in between moves the number on. A kernel
    // without this file gives nothing to predict from, so the test is skipped.
    if (!(std::ifstream("/proc/sys/kernel/ns_last_pid") >> last)) GTEST_SKIP() << "no ns_last_pid";
    std::set<std::string> ids;
    // If the last ID was 500, the tree lists 501 to 504, and a child simply started next would
    // probably get one of them.
    for (int i = 1; i <= 4; ++i) {
      ids.insert(std::to_string(last + i));
      tree.write("proc/" + std::to_string(last + i) + "/stat", "");
    }
    // The shell prints its own process ID, which is the child's.
    RunOptions options{{"-c", "echo $$"}, fixtureEnvironment(tree), "", "", false, "/bin/sh"};
    RunResult result = run(options);
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(ids.count(lines(result.out).at(0)), 0u) << result.out;
  }
}

// The schema line belongs to an answer, not to the start of a reader, so without a request nothing
// at all is written.
TEST_F(RunModes, ReadersEndAtOnceOnEmptyInput) {
  for (const char* mode : {"--activity-reader", "--activity-process-power-reader"}) {
    RunResult result = run(mode, env);
    EXPECT_EQ(result.out, "") << mode;
    EXPECT_EQ(result.status, 0) << mode;
  }
}

TEST_F(RunModes, EachAnswerIsFlushedBeforeTheNextRequestIsRead) {
  // One process serves both requests, and the first answer is taken before the second request is
  // sent. An answer left in a buffer would not arrive in time.
  ReaderSession reader({"--activity-reader"}, env);
  EXPECT_EQ(reader.request("thermals", "thermals"),
            "schema\tactivity-thermals\t1\nsample\t123.45\nsnapshot-end\tthermals\n");
  // Changed while the reader runs: the second answer must show 200.00, so the file's content is
  // read anew for each request.
  tree.write("proc/uptime", "200.00 1.00\n");
  EXPECT_EQ(reader.request("thermals", "thermals"),
            "schema\tactivity-thermals\t1\nsample\t200.00\nsnapshot-end\tthermals\n");
  RunResult rest = reader.finish();
  EXPECT_EQ(rest.out, "");
  EXPECT_EQ(rest.status, 0);
}

// Every write to /dev/full fails with "no space left". Short output can sit in a buffer until it
// is flushed, so the failure may come to light only at the end of a run; the status must report it
// even then.
TEST_F(RunModes, OutputThatCannotBeWrittenGivesStatusOne) {
  for (const char* mode : {"--version", "--bar-widget", "--activity-resources",
                           "--activity-thermals", "--activity-storage"}) {
    RunOptions options{{mode}, env, "", "/dev/full", false, ""};
    RunResult result = run(options);
    EXPECT_EQ(result.status, 1) << mode;
    EXPECT_EQ(result.err, "") << mode;
  }
  // The readers must also end with status 1, whether one request or several were waiting.
  RunOptions reader{{"--activity-reader"}, env,   "thermals\nthermals\nstorage\n",
                    "/dev/full",           false, ""};
  EXPECT_EQ(run(reader).status, 1);
  RunOptions power{{"--activity-process-power-reader"}, env, "sample\n", "/dev/full", false, ""};
  EXPECT_EQ(run(power).status, 1);
}

// The usage text goes to standard error and nothing to standard output, so the full device plays
// no part and the status stays 64 instead of 1.
TEST_F(RunModes, UsageStatusIgnoresTheStateOfStandardOutput) {
  RunOptions options{{"--nope"}, env, "", "/dev/full", false, ""};
  RunResult result = run(options);
  EXPECT_EQ(result.status, 64);
  EXPECT_EQ(result.err, kUsage);
}

}  // namespace
}  // namespace vantrel::test
