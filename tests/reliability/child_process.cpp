// SPDX-License-Identifier: MIT
#include "reliability/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "support/harness.h"
#include "support/record_widths.h"

namespace vantrel::test {

// Runs the built binary as a child with its three standard streams on pipes, and reads figures
// about it from /proc. ChildProcess forks in its constructor; text then goes in through send or
// sendSome, and drainOutputs collects both outputs in buffers that readAnswer cuts answers from.
// wait watches time and memory until the child ends, and runChild puts these steps together for a
// single run. answerProblem checks the form of what came back.
const std::vector<std::string> kReaderKinds = {"resources", "processes", "thermals", "gpus",
                                               "storage"};

namespace {

// 1.5 GiB in KiB, the unit of the figures in /proc; wait kills a child whose peak goes beyond it.
constexpr long kMemoryCapKiB = 1536L * 1024L;

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Appends what is readable; false once the descriptor reached its end.
bool drainInto(int fd, std::string& sink) {
  // The descriptor must be non-blocking: the loop reads until EAGAIN, which means empty but still
  // open. End of file and any other error give false.
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      sink.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && errno == EAGAIN;
  }
}

long statusValueKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmHWM:\t 5120 kB" the text after the colon goes to stol, which skips the blanks and
    // stops before the unit, giving 5120. A process that has gone, or has no such line, yields 0.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

bool runsBinary(pid_t pid) {
  // The exe link holds a resolved path, so the binary's path is resolved as well before they are
  // compared. If the link can't be read the path is empty and the answer is false.
  static const std::string binary = std::filesystem::canonical(builtBinary()).string();
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string() ==
         binary;
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL, signal 9, gives 137, as in a shell.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string schemaOf(const std::string& kind) {
  return kind == "power" ? "activity-process-power" : "activity-" + kind;
}

const std::set<std::string>& tagsOf(const std::string& kind) {
  static const std::map<std::string, std::set<std::string>> tags = {
      {"resources", {"frequency", "cpu", "cpu-topo", "memory", "tasks", "network", "disk"}},
      {"processes", {"process"}},
      {"thermals", {"temperature"}},
      {"gpus", {"gpu", "engine", "gpu-memory"}},
      {"storage", {"storage"}},
      {"power", {"package"}},
  };
  // An unknown kind throws std::out_of_range.
  return tags.at(kind);
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec drops the original pipe ends in the child, while the dup2 copies on 0 to 2 stay
  // open. Otherwise the child would hold the write end of its own input and never see it end.
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::vector<std::string> envStrings;
  if (options.env.find("PATH") == options.env.end()) envStrings.emplace_back("PATH=/usr/bin:/bin");
  for (const auto& [name, value] : options.env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once envStrings is complete, because a growing vector moves its
  // strings.
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string binary = builtBinary();
  std::vector<std::string> argStrings = options.args;
  std::vector<char*> argv{binary.data()};
  for (auto& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The SIGPIPE action is set before execve because both the default and the ignored action carry
  // over to the new program.
  if (pid_ == 0) {
    ::signal(SIGPIPE, options.pipeSignal == PipeSignal::Default ? SIG_DFL : SIG_IGN);
    ::dup2(inPipe[0], 0);
    if (options.stdoutClosed) {
      ::close(1);
    } else if (options.stdoutPath.empty()) {
      ::dup2(outPipe[1], 1);
    } else {
      int fd = ::open(options.stdoutPath.c_str(), O_WRONLY);
      // 126, 125 and 127 reach the test as ordinary exit statuses and tell a failed open, chdir or
      // exec apart.
      if (fd < 0) _exit(126);
      ::dup2(fd, 1);
    }
    ::dup2(errPipe[1], 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(125);
    ::execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The test itself must survive writing to a reader that has gone.
  ::signal(SIGPIPE, SIG_IGN);
  // The child's ends are closed above; a write end left open here would keep the outputs from ever
  // reaching their end.
  in_ = inPipe[1];
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  setNonBlocking(outFd_);
  setNonBlocking(errFd_);
}

ChildProcess::~ChildProcess() {
  // wait sets pid_ to -1 after reaping, so a number that may belong to another process by now is
  // not killed.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : {in_, outFd_, errFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool ChildProcess::send(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t sent = ::write(in_, rest.data(), rest.size());
    if (sent < 0 && errno == EINTR) continue;
    // Happens only after sendSome has made the input non-blocking; wait for room, then try again.
    if (sent < 0 && errno == EAGAIN) {
      pollfd fd{in_, POLLOUT, 0};
      ::poll(&fd, 1, 100);
      continue;
    }
    if (sent <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::size_t ChildProcess::sendSome(const std::string& text) {
  setNonBlocking(in_);
  // A single write, so a full pipe gives a short count or 0. The input stays non-blocking
  // afterwards, which send copes with.
  ssize_t sent = ::write(in_, text.data(), text.size());
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

void ChildProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  // Marks it closed, so that neither a second call nor the destructor closes a descriptor number
  // already given to something else.
  in_ = -1;
}

void ChildProcess::closeOutput() {
  if (outFd_ >= 0) ::close(outFd_);
  outFd_ = -1;
}

void ChildProcess::drainOutputs(int pollMs) {
  // poll skips negative descriptors and clears their revents, so an output already closed can stay
  // in the array. A hang-up also sets revents, which is how the end is noticed.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  ::poll(fds, 2, pollMs);
  if (outFd_ >= 0 && fds[0].revents && !drainInto(outFd_, out_)) closeOutput();
  if (errFd_ >= 0 && fds[1].revents && !drainInto(errFd_, err_)) {
    ::close(errFd_);
    errFd_ = -1;
  }
}

std::optional<std::string> ChildProcess::readAnswer(const std::string& kind,
                                                    std::chrono::milliseconds timeout) {
  const std::string closing = "snapshot-end\t" + kind + "\n";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t at = out_.find(closing);
    // Skips a match in the middle of a line; only one at the start of the buffer or after a line
    // feed closes the answer.
    while (at != std::string::npos && at != 0 && out_[at - 1] != '\n')
      at = out_.find(closing, at + 1);
    if (at != std::string::npos) {
      std::string answer = out_.substr(0, at + closing.size());
      // Text after the closing line stays in the buffer for the next call.
      out_.erase(0, at + closing.size());
      return answer;
    }
    // Checked after the search, so an answer already complete is returned even if the output has
    // ended.
    if (outFd_ < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    drainOutputs(50);
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Until its exec the child still shows the test's own memory.
    if (runsBinary(pid_)) peakResidentKiB_ = std::max(peakResidentKiB_, peakResidentOf(pid_));
    int status = 0;
    if (peakResidentKiB_ > kMemoryCapKiB) {
      // Growing without bound: stop it before the machine runs out of memory.
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return std::nullopt;
    }
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // What the child wrote before it ended may still be in the pipes, so both are read to their
      // end before the status is returned.
      pid_ = -1;
      while (outFd_ >= 0 || errFd_ >= 0) drainOutputs(0);
      return decodeStatus(status);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return std::nullopt;
    }
    // Reading while waiting matters: a child facing a full pipe would block and never end. The
    // short poll or sleep also paces the loop.
    if (outFd_ >= 0 || errFd_ >= 0) {
      drainOutputs(5);
    } else {
      ::usleep(2000);
    }
  }
}

ChildResult runChild(const ChildOptions& options, const std::string& input,
                     std::chrono::milliseconds timeout) {
  ChildProcess child(options);
  // The result is ignored on purpose of the flow here: a child that stops reading early still has
  // its status and output reported.
  if (!input.empty()) child.send(input);
  child.closeInput();
  ChildResult result;
  std::optional<int> status = child.wait(timeout);
  result.status = status.value_or(-1);
  result.out = child.out();
  result.err = child.err();
  result.peakResidentKiB = child.peakResidentKiB();
  return result;
}

std::size_t openDescriptorCount(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  // With the error code given, a process that has gone yields 0, and one that ends during the walk
  // yields the count so far, without an exception.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

long residentKiB(pid_t pid) {
  return statusValueKiB(pid, "VmRSS");
}
long peakResidentOf(pid_t pid) {
  return statusValueKiB(pid, "VmHWM");
}

std::uint64_t bytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  // The file is a list of name and number pairs, each name with its colon; 0 when it can't be
  // read.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

std::string answerProblem(const std::string& answer, const std::string& kind, bool closing) {
  if (!wellFormed(answer)) return "not well formed";
  std::vector<std::string> all = lines(answer);
  if (all.size() < (closing ? 3u : 2u)) return "too few lines";
  if (all[0] != "schema\t" + schemaOf(kind) + "\t1") return "bad schema line: " + all[0];
  std::vector<std::string> sample = fields(all[1]);
  // A processes sample has four fields, such as "sample", 350.47, 250 and 171; the other kinds
  // have the tag and one value.
  if (sample[0] != "sample" || sample.size() != (kind == "processes" ? 4u : 2u) ||
      sample[1].empty())
    return "bad sample line: " + all[1];
  std::size_t records = all.size();
  if (closing) {
    if (all.back() != "snapshot-end\t" + kind) return "bad closing line: " + all.back();
    --records;
  }
  for (std::size_t i = 2; i < records; ++i) {
    std::vector<std::string> parts = fields(all[i]);
    // Comes before the width check, so that recordWidth sees only tags the kind allows.
    if (tagsOf(kind).count(parts[0]) == 0) return "unexpected line: " + all[i];
    if (parts.size() != recordWidth(parts[0])) return "wrong number of fields: " + all[i];
  }
  return "";
}

}  // namespace vantrel::test
