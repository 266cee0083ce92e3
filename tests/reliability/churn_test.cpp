// SPDX-License-Identifier: MIT
// Processes and GPU snapshots of the real /proc while processes start and end
// all the time: directories vanish between listing and reading, files end
// short. Every line must stay well formed. The short-lived children carry
// command names with tabs, line feeds and ") " in them.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "reliability/answers.h"
#include "reliability/fixture_system.h"
#include "support/harness.h"
#include "support/record_widths.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// Forks children that rename themselves and end after a moment, until stopped.
class ProcessChurn {
 public:
  ProcessChurn() : thread_([this] { loop(); }) {}
  ~ProcessChurn() {
    stop_ = true;
    thread_.join();
  }
  int started() const { return started_; }

 private:
  void loop() {
    static const char* const kNames[] = {"ch\turn\n) (x", "churn) S 1 2", "(churn", "churn\r\n"};
    std::vector<pid_t> running;
    while (!stop_) {
      for (int i = 0; i < 8; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
          // Only async-signal-safe work after fork in a threaded process.
          ::prctl(PR_SET_NAME, kNames[started_ % 4], 0, 0, 0);
          timespec pause{0, 1000000L * (1 + started_ % 7)};
          ::nanosleep(&pause, nullptr);
          _exit(0);
        }
        if (pid > 0) {
          ++started_;
          running.push_back(pid);
        }
      }
      reap(running, WNOHANG);
      std::this_thread::sleep_for(1ms);
    }
    reap(running, 0);
  }

  // Only our own children: the reader under test is a child of this process too.
  static void reap(std::vector<pid_t>& running, int flags) {
    std::erase_if(running, [flags](pid_t pid) {
      int status = 0;
      return ::waitpid(pid, &status, flags) == pid;
    });
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::thread thread_;
};

TEST(Churn, SnapshotsOfTheRealProcStayWellFormed) {
  // The real /proc, with a fixture GPU so that the GPU collector walks every
  // process for DRM clients on each request.
  FixtureTree tree;
  tree.apply(kSmallSystem);
  std::map<std::string, std::string> env = {
      {"ZORVIK_SYSTEM_STATS_SYS_PATH", tree.path("sys")},
      {"ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS", "1"},
  };
  ProcessChurn churn;
  ChildProcess reader(ChildOptions{{"--activity-reader"}, env, "", "", PipeSignal::Default});
  int processRecords = 0;
  int churnRecords = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string kind = i % 2 == 0 ? "processes" : "gpus";
    ASSERT_TRUE(reader.send(kind + "\n"));
    std::optional<std::string> answer = reader.readAnswer(kind, 20s);
    ASSERT_TRUE(answer.has_value()) << "no answer to request " << i;
    ASSERT_EQ(answerProblem(*answer, kind, true), "") << *answer;
    for (const std::string& line : lines(*answer)) {
      std::vector<std::string> parts = fields(line);
      if (parts[0] != "process") continue;
      ASSERT_EQ(parts.size(), recordWidth("process")) << line;
      ++processRecords;
      if (parts[7].find("churn") != std::string::npos) ++churnRecords;
    }
  }
  reader.closeInput();
  EXPECT_EQ(reader.wait(20s), std::optional<int>(0));
  EXPECT_EQ(reader.err(), "");
  EXPECT_GT(churn.started(), 100);
  // Some children must have been caught alive, or the names went untested.
  if (processRecords > 0) {
    EXPECT_GT(churnRecords, 0);
  }

  const std::pair<std::string, std::string> oneShots[] = {{"--activity-processes", "processes"},
                                                          {"--activity-gpus", "gpus"}};
  for (const auto& [option, kind] : oneShots) {
    for (int i = 0; i < 5; ++i) {
      ChildResult result = runChild(ChildOptions{{option}, env, "", "", PipeSignal::Default}, "");
      ASSERT_EQ(result.status, 0) << option;
      EXPECT_EQ(result.err, "");
      ASSERT_EQ(answerProblem(result.out, kind, false), "") << result.out;
    }
  }
}

}  // namespace
}  // namespace vantrel::test
