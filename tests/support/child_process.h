// SPDX-License-Identifier: MIT
#pragma once

// The one way the tests start a process: the built binary (or another
// program) with a given environment, working directory, SIGPIPE action and
// standard output, optionally as an ordinary user, with a watch on its memory
// and a time limit. The harness's runs and reader sessions are built on it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::test {

enum class PipeSignal { Default, Ignored };

struct ChildOptions {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // the whole environment (plus PATH)
  std::string cwd;                         // empty: the test's own
  std::string stdoutPath;                  // empty: a pipe to the test
  PipeSignal pipeSignal = PipeSignal::Default;
  bool stdoutClosed = false;  // no standard output descriptor at all
  // A pipe whose reading end is closed before the child starts, so that its
  // very first write meets a reader that has gone.
  bool stdoutBroken = false;
  // Run as an ordinary user: when the tests run as root the child drops to
  // uid/gid 65534 without supplementary groups; anyone else already is one
  // and the child runs as them.
  bool asNobody = false;
  std::string binary = {};  // defaults to the built binary
};

// The built binary, and a copy of it that an ordinary user may run (the build
// directory may not be theirs to enter).
const std::string& builtBinary();
const std::string& worldReadableBinary();
// True when the child of an asNobody run becomes another user.
bool dropsToNobody();

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& binary() const { return binary_; }

  // Writes everything, blocking; false when the child stopped reading (EPIPE).
  bool send(std::string_view text);
  // Writes what fits without blocking; returns the bytes written.
  std::size_t sendSome(std::string_view text);
  void closeInput();
  void closeOutput();  // the test stops reading and closes its end

  // Reads standard output until it holds "snapshot-end\t<kind>\n" at a line
  // start; returns the answer up to there, or nothing on timeout or end.
  std::optional<std::string> readAnswer(std::string_view kind, std::chrono::milliseconds timeout);

  // Writes input to standard input while draining both outputs, then closes
  // standard input, and drains until the child ended and closed its outputs.
  // Returns the exit status (128 + signal for a signal), or nothing when it
  // did not end in time or its resident memory passed 1.5 GiB (it is then
  // killed).
  std::optional<int> wait(std::chrono::milliseconds timeout, std::string_view input = {});

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // Everything read from standard output and not yet taken by readAnswer.
  std::string takeOut();
  // The largest resident set seen while waiting, in KiB.
  long peakResidentKiB() const { return peakResidentKiB_; }

 private:
  void drainOutputs(int pollMs, std::string_view& input);
  void reap(int status);
  void killAndReap();
  std::string binary_;
  pid_t pid_ = -1;
  int in_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  long peakResidentKiB_ = 0;
};

struct ChildResult {
  std::string out;
  std::string err;
  int status = -1;  // -1 when it hung and was killed
  long peakResidentKiB = 0;
};

// Runs the child to its end with the given input; a child that does not end
// within the timeout is killed and reported with status -1.
ChildResult runChild(const ChildOptions& options, std::string_view input,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Figures about a running process read from /proc/PID.
std::size_t openDescriptorCount(pid_t pid);
long residentKiB(pid_t pid);         // VmRSS
long peakResidentOf(pid_t pid);      // VmHWM
std::uint64_t bytesRead(pid_t pid);  // rchar of /proc/PID/io

}  // namespace vantrel::test
