// SPDX-License-Identifier: MIT
#pragma once

// A child process of the built binary with more control than the shared
// harness gives: the child's SIGPIPE action, its working directory, where its
// standard output goes, short hang timeouts and a watch on its memory.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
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
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes everything, blocking; false when the child stopped reading (EPIPE).
  bool send(const std::string& text);
  // Writes what fits without blocking; returns the bytes written.
  std::size_t sendSome(const std::string& text);
  void closeInput();
  void closeOutput();  // the test stops reading and closes its end

  // Reads standard output until it holds "snapshot-end\t<kind>\n" at a line
  // start; returns the answer up to there, or nothing on timeout or end.
  std::optional<std::string> readAnswer(const std::string& kind, std::chrono::milliseconds timeout);

  // Drains both outputs until the child ends; the exit status (128 + signal
  // for a signal), or nothing when it did not end in time or its resident
  // memory passed 1.5 GiB (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds timeout);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // The largest resident set seen while waiting, in KiB.
  long peakResidentKiB() const { return peakResidentKiB_; }

 private:
  void drainOutputs(int pollMs);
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
ChildResult runChild(const ChildOptions& options, const std::string& input,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Figures about a running process read from /proc/PID.
std::size_t openDescriptorCount(pid_t pid);
long residentKiB(pid_t pid);         // VmRSS
long peakResidentOf(pid_t pid);      // VmHWM
std::uint64_t bytesRead(pid_t pid);  // rchar of /proc/PID/io

// True when the tests were built with AddressSanitizer (so is the binary).
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// One file read may take 16 MiB; a few of those at once is the most a run
// should ever hold. Sanitizer builds keep freed blocks for a while.
constexpr long kMemoryBoundKiB = (kSanitized ? 400L : 160L) * 1024L;

// Files made only of separators (tabs, line feeds): a parser that keeps a
// piece per line or field needs several times the text's size for them.
constexpr std::size_t kSeparatorFileBytes = 4u << 20;
constexpr long kSeparatorBoundKiB = (kSanitized ? 400L : 40L) * 1024L;

// The five kinds of the activity reader.
extern const std::vector<std::string> kReaderKinds;

// Checks one reader answer (or one-shot snapshot when closing is false):
// schema and sample lines first, well-formed record lines, the closing line
// last. Returns an empty text when it holds, else what is wrong.
std::string answerProblem(const std::string& answer, const std::string& kind, bool closing);

}  // namespace vantrel::test
