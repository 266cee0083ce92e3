// SPDX-License-Identifier: MIT
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

namespace vantrel::test {

namespace fs = std::filesystem;

namespace {

// Starts a program with prepared standard streams, environment and user, feeds and drains it
// through pipes, and reports how it ended. The constructor forks and execs; from then on the
// parent talks to the child through three descriptors and keeps unread output in buffers.
// drainOutputs moves the bytes both for readAnswer, which cuts one answer off the front of the
// buffer, and for wait, which runs the child to its end while sampling its memory from /proc. A
// process ID of -1 means already reaped and a descriptor of -1 means closed, and the loops end by
// these marks.
constexpr long kMemoryCapKiB = 1536L * 1024L;
constexpr uid_t kNobody = 65534;

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Appends what is readable; false once the descriptor reached its end.
bool drainInto(int fd, std::string& sink) {
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      sink.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // EAGAIN means empty for now, so the descriptor stays open; end of file or another error gives
    // false and the caller closes it. The descriptor must be non-blocking, or the loop would hang
    // here.
    return got < 0 && errno == EAGAIN;
  }
}

long statusValueKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:    1234 kB", stol skips the blanks and stops at the unit, giving 1234. A process
    // whose status cannot be read yields 0.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

bool runsProgram(pid_t pid, const std::string& canonicalProgram) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string() ==
         canonicalProgram;
}

// The process IDs of the fixture's proc tree, when the child is pointed at one.
std::set<pid_t> fixtureProcessIds(const std::map<std::string, std::string>& env) {
  std::set<pid_t> ids;
  auto procPath = env.find("ZORVIK_SYSTEM_STATS_PROC_PATH");
  if (procPath == env.end() || procPath->second.empty()) return ids;
  std::error_code error;
  for (auto it = fs::directory_iterator(procPath->second, error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Entries such as "self" are no process IDs. Nine digits at most keep the value, up to
    // 999999999, inside a 32-bit pid_t.
    if (name.empty() || name.size() > 9 ||
        name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    ids.insert(static_cast<pid_t>(std::stol(name)));
  }
  return ids;
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

const std::string& builtBinary() {
  static const std::string path = VANTREL_BINARY;
  return path;
}

bool dropsToNobody() {
  return ::geteuid() == 0;
}

const std::string& worldReadableBinary() {
  static const std::string path = [] {
    if (!dropsToNobody()) return builtBinary();
    std::string dir = (fs::temp_directory_path() / "vantrel-bin-XXXXXX").string();
    // mkdtemp replaces the X's in place and creates the directory with mode 0700, so another user
    // can enter it only after the mode is widened. The static initialiser makes one copy per test
    // process.
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    ::chmod(dir.c_str(), 0755);
    std::string copy = dir + "/vantrel";
    fs::copy_file(builtBinary(), copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    return copy;
  }();
  return path;
}

ChildProcess::ChildProcess(const ChildOptions& options) {
  binary_ = !options.binary.empty() ? options.binary
            : options.asNobody      ? worldReadableBinary()
                                    : builtBinary();
  // Everything the child needs is built before the fork.
  std::vector<std::string> envStrings;
  if (options.env.find("PATH") == options.env.end()) envStrings.emplace_back("PATH=/usr/bin:/bin");
  for (const auto& [name, value] : options.env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into the strings of envStrings, so that vector must not change from here
  // until execve.
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = binary_;
  std::vector<std::string> argStrings = options.args;
  std::vector<char*> argv{program.data()};
  for (auto& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const bool drop = options.asNobody && dropsToNobody();

  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the spare pipe ends out of the program; the copies dup2 makes on 0, 1 and
  // 2 lack the flag and survive. A leftover writing end would keep end of file from arriving.
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  // Closed here, before the child exists, the reading end cannot be open
  // anywhere when the child writes: no race with the child's first write.
  if (options.stdoutBroken) closeFd(outPipe[0]);
  // The test itself must survive writing to a reader that has gone.
  ::signal(SIGPIPE, SIG_IGN);

  // The program leaves its own process out of the processes snapshot and the
  // GPU clients, so a child whose process ID is one of the fixture's would
  // lose that process from its answers. The kernel hands out IDs in turn and
  // wraps at pid_max (often 32768), so a busy run of the suite meets every
  // fixture ID now and then: such a child is told to go and another started.
  const std::set<pid_t> fixtureIds = fixtureProcessIds(options.env);
  for (;;) {
    int go[2] = {-1, -1};
    if (!fixtureIds.empty() && ::pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The child waits for permission before its exec. It first closes its own writing end, since
    // otherwise its read could not see end of file when the parent closes without writing.
    if (pid_ == 0 && go[0] >= 0) {
      ::close(go[1]);
      char byte = 0;
      ssize_t got;
      while ((got = ::read(go[0], &byte, 1)) < 0 && errno == EINTR) {
      }
      if (got != 1) _exit(0);
    }
    if (pid_ == 0) break;
    if (go[0] < 0) break;
    ::close(go[0]);
    // If the fixture lists 1234 and fork returns 1234, no byte is written: the child reads end of
    // file and exits, the parent reaps it and the loop forks again. With any other ID one byte
    // lets the child go on.
    const bool clash = fixtureIds.count(pid_) != 0;
    if (!clash) {
      const char byte = 1;
      while (::write(go[1], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    ::close(go[1]);
    if (!clash) break;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (pid_ == 0) {
    // An ignored signal stays ignored across exec: set the action asked for.
    ::signal(SIGPIPE, options.pipeSignal == PipeSignal::Default ? SIG_DFL : SIG_IGN);
    ::dup2(inPipe[0], 0);
    if (options.stdoutClosed) {
      ::close(1);
    } else if (options.stdoutPath.empty()) {
      ::dup2(outPipe[1], 1);
    } else {
      int fd = ::open(options.stdoutPath.c_str(), O_WRONLY);
      // Setup failures leave through _exit, which skips the exit handlers and stdio buffers
      // inherited from the test. The parent sees them as ordinary statuses: 126 here, 125 for
      // directory or user, 127 for exec.
      if (fd < 0) _exit(126);
      ::dup2(fd, 1);
    }
    ::dup2(errPipe[1], 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(125);
    // The order matters: once setuid has given up root, the groups can no longer be changed. The
    // output file and the working directory were opened and entered before this, still with the
    // test's rights.
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      _exit(125);
    ::execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  in_ = inPipe[1];
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  // Reading must not block, because one loop serves both outputs. The descriptor is already -1
  // when the reading end was closed before the fork. The input stays blocking until sendSome or
  // wait changes it.
  if (outFd_ >= 0) setNonBlocking(outFd_);
  setNonBlocking(errFd_);
}

ChildProcess::~ChildProcess() {
  killAndReap();
  closeFd(in_);
  closeFd(outFd_);
  closeFd(errFd_);
}

void ChildProcess::killAndReap() {
  // This guard is essential: kill with -1 would signal every process the test may signal, and 0
  // its own process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool ChildProcess::send(std::string_view text) {
  while (!text.empty()) {
    if (in_ < 0) return false;
    ssize_t sent = ::write(in_, text.data(), text.size());
    if (sent < 0 && errno == EINTR) continue;
    // Happens after sendSome has made the pipe non-blocking: wait up to 100 ms for room and try
    // again, so that send still delivers the whole text.
    if (sent < 0 && errno == EAGAIN) {
      pollfd fd{in_, POLLOUT, 0};
      ::poll(&fd, 1, 100);
      continue;
    }
    if (sent <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::size_t ChildProcess::sendSome(std::string_view text) {
  if (in_ < 0) return 0;
  // The descriptor stays non-blocking afterwards. A full pipe and a failed write both return 0.
  setNonBlocking(in_);
  ssize_t sent = ::write(in_, text.data(), text.size());
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

void ChildProcess::closeInput() {
  closeFd(in_);
}

void ChildProcess::closeOutput() {
  closeFd(outFd_);
}

std::string ChildProcess::takeOut() {
  return std::exchange(out_, "");
}

void ChildProcess::drainOutputs(int pollMs, std::string_view& input) {
  const bool writing = in_ >= 0 && !input.empty();
  // poll skips negative descriptors and leaves their revents at 0, so closed streams need no
  // separate case. Input is watched only while some is left, or a writable pipe would end each
  // poll at once.
  pollfd fds[3] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}, {writing ? in_ : -1, POLLOUT, 0}};
  ::poll(fds, 3, pollMs);
  // Any event leads to a read, not just POLLIN: a hang-up without data must reach end of file so
  // that the descriptor gets closed.
  if (outFd_ >= 0 && fds[0].revents && !drainInto(outFd_, out_)) closeFd(outFd_);
  if (errFd_ >= 0 && fds[1].revents && !drainInto(errFd_, err_)) closeFd(errFd_);
  if (writing && fds[2].revents) {
    ssize_t sent = ::write(in_, input.data(), input.size());
    if (sent > 0) input.remove_prefix(static_cast<std::size_t>(sent));
    // The child stopped reading (EPIPE): the rest of the input has nowhere to go.
    if (sent < 0 && errno != EAGAIN && errno != EINTR) input = {};
    // Closing gives the child its end of input. A partial write leaves the remainder in the
    // caller's view for the next round.
    if (input.empty()) closeInput();
  }
}

std::optional<std::string> ChildProcess::readAnswer(std::string_view kind,
                                                    std::chrono::milliseconds timeout) {
  const std::string closing = "snapshot-end\t" + std::string(kind) + "\n";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string_view noInput;
  for (;;) {
    std::size_t at = out_.find(closing);
    // A match counts only at a line start: in "xsnapshot-end\tcpu\n" the text before it rejects
    // the match and the search moves on.
    while (at != std::string::npos && at != 0 && out_[at - 1] != '\n')
      at = out_.find(closing, at + 1);
    if (at != std::string::npos) {
      std::string answer = out_.substr(0, at + closing.size());
      // Bytes after the closing line stay buffered for the next call.
      out_.erase(0, at + closing.size());
      return answer;
    }
    // Checked after the search, so an answer that is already buffered is returned even when the
    // stream has ended or the time is up.
    if (outFd_ < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    drainOutputs(50, noInput);
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout, std::string_view input) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (input.empty()) {
    closeInput();
  } else if (in_ >= 0) {
    setNonBlocking(in_);
  }
  std::error_code error;
  // The exe link in /proc holds a resolved path, so the program's path is resolved too before the
  // two are compared.
  const std::string program = fs::canonical(binary_, error).string();
  std::optional<int> status;
  for (;;) {
    if (pid_ > 0) {
      // Until its exec the child still shows the test's own memory.
      if (runsProgram(pid_, program))
        peakResidentKiB_ = std::max(peakResidentKiB_, peakResidentOf(pid_));
      if (peakResidentKiB_ > kMemoryCapKiB) {
        // Growing without bound: stop it before the machine runs out of memory.
        killAndReap();
        return std::nullopt;
      }
      int raw = 0;
      // WNOHANG returns 0 while the child runs. Marking it reaped at once stops later signals from
      // reaching a process that has been given the same ID.
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        pid_ = -1;
        status = decodeStatus(raw);
      }
    }
    // Exit alone is not enough: output may still sit in the pipes, or a descendant may hold them
    // open, so both must reach their end as well.
    if (pid_ < 0 && outFd_ < 0 && errFd_ < 0) {
      closeInput();
      return status;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      killAndReap();
      return std::nullopt;
    }
    // The short poll also sets how often memory, exit and deadline are looked at.
    drainOutputs(5, input);
  }
}

ChildResult runChild(const ChildOptions& options, std::string_view input,
                     std::chrono::milliseconds timeout) {
  ChildProcess child(options);
  std::optional<int> status = child.wait(timeout, input);
  return ChildResult{child.out(), child.err(), status.value_or(-1), child.peakResidentKiB()};
}

std::size_t openDescriptorCount(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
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
  // The file holds pairs such as "rchar: 5120", so reading word and number in turn walks through
  // it.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

}  // namespace vantrel::test
