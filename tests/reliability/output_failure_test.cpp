// SPDX-License-Identifier: MIT
// Standard output that cannot be written: a full device, a pipe whose reader
// has gone, a reader that stops reading. The program must report the failure
// in its status, keep serving a reader session until its input ends, and never
// hang.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "reliability/answers.h"
#include "reliability/fixture_system.h"
#include "support/harness.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

constexpr int kSigpipeStatus = 128 + SIGPIPE;

const std::vector<std::string> kOneShotOptions = {
    "--bar-widget",    "--activity-resources",     "--activity-processes", "--activity-thermals",
    "--activity-gpus", "--activity-process-power", "--activity-storage",   "--version",
    "--activity-system", "--activity-sensors"};

class OutputFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.apply(kSmallSystem);
    env_ = smallSystemEnvironment(tree_);
  }

  ChildOptions options(std::vector<std::string> args, std::string stdoutPath = "",
                       PipeSignal pipeSignal = PipeSignal::Default) const {
    return ChildOptions{std::move(args), env_, "", std::move(stdoutPath), pipeSignal};
  }
  // Standard output a pipe whose reader has gone before the child starts.
  ChildOptions brokenPipe(std::vector<std::string> args, PipeSignal pipeSignal) const {
    ChildOptions broken = options(std::move(args), "", pipeSignal);
    broken.stdoutBroken = true;
    return broken;
  }

  // Sends one request and waits until the reader has read files for it:
  // more than the request line itself (every snapshot reads an uptime file).
  static bool answeredBlind(ChildProcess& child, const std::string& request) {
    const std::uint64_t expected = request.size() + 1 + 8;
    // Start from a count that has settled: the loader reads the program's
    // libraries at start-up.
    for (std::uint64_t last = ~0ull; last != bytesRead(child.pid());) {
      last = bytesRead(child.pid());
      std::this_thread::sleep_for(30ms);
    }
    const std::uint64_t before = bytesRead(child.pid());
    if (!child.send(request + "\n")) return false;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (bytesRead(child.pid()) >= before + expected) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  FixtureTree tree_;
  std::map<std::string, std::string> env_;
};

TEST_F(OutputFailure, OneShotIntoFullDeviceExitsOne) {
  for (const std::string& option : kOneShotOptions) {
    ChildResult result = runChild(options({option}, "/dev/full"), "");
    EXPECT_EQ(result.status, 1) << option;
    EXPECT_EQ(result.err, "") << option;
  }
}

// Without a standard output descriptor the first file the program opens
// takes its number; writes then fail on a read-only descriptor.
TEST_F(OutputFailure, ClosedStandardOutputExitsOne) {
  for (const std::string& option : kOneShotOptions) {
    ChildOptions closed = options({option});
    closed.stdoutClosed = true;
    ChildResult result = runChild(closed, "");
    EXPECT_EQ(result.status, 1) << option;
    EXPECT_EQ(result.err, "") << option;
  }
  ChildOptions closed = options({"--activity-reader"});
  closed.stdoutClosed = true;
  std::string requests;
  for (const std::string& kind : kReaderKinds) requests += kind + "\n";
  ChildResult result = runChild(closed, requests + requests);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
}

TEST_F(OutputFailure, ReaderIntoFullDeviceKeepsAnsweringAndExitsOne) {
  struct Reader {
    std::string option;
    std::vector<std::string> requests;
  };
  for (const Reader& reader : {Reader{"--activity-reader", kReaderKinds},
                               Reader{"--activity-process-power-reader", {"sample", "sample"}}}) {
    ChildProcess child(options({reader.option}, "/dev/full"));
    for (const std::string& request : reader.requests) {
      EXPECT_TRUE(answeredBlind(child, request)) << reader.option << " " << request;
    }
    child.closeInput();
    EXPECT_EQ(child.wait(20s), std::optional<int>(1)) << reader.option;
    EXPECT_EQ(child.err(), "");
  }
}

TEST_F(OutputFailure, ClosedPipeEndsOneShotBySignalOrStatusOne) {
  for (const std::string& option : kOneShotOptions) {
    for (PipeSignal signal : {PipeSignal::Default, PipeSignal::Ignored}) {
      ChildProcess child(brokenPipe({option}, signal));
      child.closeInput();
      std::optional<int> status = child.wait(20s);
      ASSERT_TRUE(status.has_value()) << option << " hung";
      EXPECT_EQ(*status, signal == PipeSignal::Default ? kSigpipeStatus : 1) << option;
      EXPECT_EQ(child.err(), "") << option;
    }
  }
}

TEST_F(OutputFailure, ClosedPipeReader) {
  // Default action: the first answer ends the reader.
  {
    ChildProcess child(brokenPipe({"--activity-reader"}, PipeSignal::Default));
    child.send("resources\n");
    EXPECT_EQ(child.wait(20s), std::optional<int>(kSigpipeStatus));
  }
  // SIGPIPE ignored: writes fail with an error, and the reader answers on.
  {
    ChildProcess child(brokenPipe({"--activity-reader"}, PipeSignal::Ignored));
    for (const std::string& kind : kReaderKinds) EXPECT_TRUE(answeredBlind(child, kind)) << kind;
    child.closeInput();
    EXPECT_EQ(child.wait(20s), std::optional<int>(1));
    EXPECT_EQ(child.err(), "");
  }
}

TEST_F(OutputFailure, ReaderWhoseReaderStopsReadingEndsWhenThePipeCloses) {
  for (PipeSignal signal : {PipeSignal::Default, PipeSignal::Ignored}) {
    ChildProcess child(options({"--activity-reader"}, "", signal));
    // Queue requests without reading any answer until the reader blocks on
    // its full output pipe and stops taking input.
    std::string requests;
    for (int i = 0; i < 2000; ++i) requests += kReaderKinds[i % kReaderKinds.size()] + "\n";
    std::size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (sent < requests.size() && std::chrono::steady_clock::now() < deadline) {
      std::size_t now = child.sendSome(requests.substr(sent));
      sent += now;
      if (now == 0) std::this_thread::sleep_for(20ms);
      if (now == 0 && child.sendSome(requests.substr(sent)) == 0) break;
    }
    child.closeOutput();
    // Should every request have been answered after all, one more write shows
    // the closed pipe.
    child.sendSome("resources\n");
    if (signal == PipeSignal::Ignored) child.closeInput();
    std::optional<int> status = child.wait(20s);
    ASSERT_TRUE(status.has_value()) << "reader hung after its output closed";
    EXPECT_EQ(*status, signal == PipeSignal::Default ? kSigpipeStatus : 1);
    EXPECT_EQ(child.err(), "");
  }
}

}  // namespace
}  // namespace vantrel::test
