// SPDX-License-Identifier: MIT
#include "support/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vantrel::test {

namespace fs = std::filesystem;

namespace {

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char next = text[++i];
    if (next == 'n') {
      out.push_back('\n');
    } else if (next == 't') {
      out.push_back('\t');
    } else if (next == 'r') {
      out.push_back('\r');
    } else if (next == '0') {
      out.push_back('\0');
    } else if (next == 'x' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(next);
    }
  }
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::vector<std::string> environmentStrings(const std::map<std::string, std::string>& env) {
  std::vector<std::string> strings;
  if (env.find("PATH") == env.end()) strings.emplace_back("PATH=/usr/bin:/bin");
  for (const auto& [name, value] : env) strings.push_back(name + "=" + value);
  return strings;
}

struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

[[noreturn]] void execChild(const std::string& binary, const std::vector<std::string>& args,
                            const std::vector<std::string>& envStrings, bool asNobody) {
  // The parent ignores SIGPIPE after its first spawn and an ignored signal
  // stays ignored across exec: give every child the default action.
  ::signal(SIGPIPE, SIG_DFL);
  if (asNobody) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(125);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : envStrings) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  ::execve(binary.c_str(), argv.data(), envp.data());
  _exit(127);
}

Child spawn(const std::string& binary, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, bool asNobody,
            const std::string& stdoutPath) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  auto envStrings = environmentStrings(env);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    if (stdoutPath.empty()) {
      ::dup2(outPipe[1], 1);
    } else {
      int fd = ::open(stdoutPath.c_str(), O_WRONLY);
      if (fd < 0) _exit(126);
      ::dup2(fd, 1);
    }
    ::dup2(errPipe[1], 2);
    execChild(binary, args, envStrings, asNobody);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::signal(SIGPIPE, SIG_IGN);
  return Child{pid, inPipe[1], outPipe[0], errPipe[0]};
}

int waitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Moves whatever is readable on fd into sink; false once fd reached its end.
bool drain(int fd, std::string& sink) {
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

constexpr int kTimeoutMs = 60000;

}  // namespace

FixtureTree::FixtureTree() {
  std::string pattern = (fs::temp_directory_path() / "vantrel-fixture-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  ::chmod(root_.c_str(), 0755);
}

FixtureTree::~FixtureTree() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string FixtureTree::path(std::string_view relative) const {
  if (relative.empty()) return root_;
  return root_ + "/" + std::string(relative);
}

void FixtureTree::write(std::string_view relative, std::string_view content) {
  fs::path target = path(relative);
  fs::create_directories(target.parent_path());
  std::error_code ignored;
  if (fs::is_symlink(target, ignored)) fs::remove(target, ignored);
  std::ofstream file(target, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!file) throw std::runtime_error("cannot write fixture " + target.string());
}

void FixtureTree::mkdir(std::string_view relative) {
  fs::create_directories(path(relative));
}

void FixtureTree::symlink(std::string_view relative, std::string_view target) {
  fs::path link = path(relative);
  fs::create_directories(link.parent_path());
  std::error_code ignored;
  fs::remove(link, ignored);
  fs::create_symlink(std::string(target), link);
}

void FixtureTree::remove(std::string_view relative) {
  std::error_code ignored;
  fs::remove_all(path(relative), ignored);
}

void FixtureTree::apply(std::string_view description) {
  while (!description.empty()) {
    std::size_t newline = description.find('\n');
    std::string_view line = trimBlanks(description.substr(0, newline));
    description =
        newline == std::string_view::npos ? std::string_view{} : description.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    if (std::size_t arrow = line.find(" -> "); arrow != std::string_view::npos) {
      symlink(line.substr(0, arrow), line.substr(arrow + 4));
    } else if (std::size_t colon = line.find(": "); colon != std::string_view::npos) {
      write(line.substr(0, colon), unescape(line.substr(colon + 2)));
    } else if (line.back() == ':') {
      write(line.substr(0, line.size() - 1), "");
    } else if (line.back() == '/') {
      mkdir(line.substr(0, line.size() - 1));
    } else {
      throw std::runtime_error("bad fixture line: " + std::string(line));
    }
  }
}

std::map<std::string, std::string> fixtureEnvironment(const FixtureTree& tree) {
  return {
      {"ZORVIK_SYSTEM_STATS_PROC_PATH", tree.path("proc")},
      {"ZORVIK_SYSTEM_STATS_SYS_PATH", tree.path("sys")},
      {"ZORVIK_SYSTEM_STATS_PASSWD_PATH", tree.path("passwd")},
      {"ZORVIK_SYSTEM_STATS_ROOT_PATH", tree.root()},
      {"ZORVIK_SYSTEM_STATS_UDEV_DATA_PATH", tree.path("udev")},
  };
}

const std::string& builtBinary() {
  static const std::string path = VANTREL_BINARY;
  return path;
}

const std::string& worldReadableBinary() {
  static const std::string path = [] {
    std::string dir = (fs::temp_directory_path() / "vantrel-bin-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    ::chmod(dir.c_str(), 0755);
    std::string copy = dir + "/vantrel";
    fs::copy_file(builtBinary(), copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    return copy;
  }();
  return path;
}

RunResult run(const RunOptions& options) {
  std::string binary = options.binary.empty()
                           ? (options.asNobody ? worldReadableBinary() : builtBinary())
                           : options.binary;
  Child child = spawn(binary, options.args, options.env, options.asNobody, options.stdoutPath);
  RunResult result;
  std::size_t written = 0;
  if (options.input.empty()) {
    ::close(child.in);
    child.in = -1;
  } else {
    setNonBlocking(child.in);
  }
  setNonBlocking(child.out);
  setNonBlocking(child.err);
  bool outOpen = true, errOpen = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  while (outOpen || errOpen) {
    pollfd fds[3] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}, {child.in, POLLOUT, 0}};
    int count = child.in >= 0 ? 3 : 2;
    if (!outOpen) fds[0].fd = -1;
    if (!errOpen) fds[1].fd = -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child.pid, SIGKILL);
      ADD_FAILURE() << "timeout running " << binary;
      break;
    }
    ::poll(fds, static_cast<nfds_t>(count), 1000);
    if (outOpen && fds[0].revents) outOpen = drain(child.out, result.out);
    if (errOpen && fds[1].revents) errOpen = drain(child.err, result.err);
    if (child.in >= 0 && fds[2].revents) {
      ssize_t sent =
          ::write(child.in, options.input.data() + written, options.input.size() - written);
      if (sent > 0) written += static_cast<std::size_t>(sent);
      if (sent < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();
      if (written == options.input.size()) {
        ::close(child.in);
        child.in = -1;
      }
    }
  }
  if (child.in >= 0) ::close(child.in);
  ::close(child.out);
  ::close(child.err);
  result.status = waitStatus(child.pid);
  return result;
}

RunResult run(std::string_view argument, const std::map<std::string, std::string>& env) {
  RunOptions options;
  options.args = {std::string(argument)};
  options.env = env;
  return run(options);
}

ReaderSession::ReaderSession(std::vector<std::string> args, std::map<std::string, std::string> env,
                             bool asNobody) {
  Child child = spawn(asNobody ? worldReadableBinary() : builtBinary(), args, env, asNobody, "");
  pid_ = child.pid;
  toChild_ = child.in;
  fromChild_ = child.out;
  errFromChild_ = child.err;
  setNonBlocking(fromChild_);
}

ReaderSession::~ReaderSession() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitStatus(pid_);
  }
  for (int fd : {toChild_, fromChild_, errFromChild_}) {
    if (fd >= 0) ::close(fd);
  }
}

void ReaderSession::send(std::string_view text) {
  while (!text.empty()) {
    ssize_t sent = ::write(toChild_, text.data(), text.size());
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string ReaderSession::request(std::string_view line, std::string_view kind) {
  send(std::string(line) + "\n");
  const std::string closing = "snapshot-end\t" + std::string(kind) + "\n";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  for (;;) {
    std::size_t at = pending_.find(closing);
    if (at != std::string::npos && (at == 0 || pending_[at - 1] == '\n')) {
      std::string answer = pending_.substr(0, at + closing.size());
      pending_.erase(0, at + closing.size());
      return answer;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no answer to " << line;
      return std::exchange(pending_, "");
    }
    pollfd fd{fromChild_, POLLIN, 0};
    ::poll(&fd, 1, 1000);
    if (fd.revents && !drain(fromChild_, pending_) && pending_.find(closing) == std::string::npos) {
      ADD_FAILURE() << "reader ended before answering " << line;
      return std::exchange(pending_, "");
    }
  }
}

RunResult ReaderSession::finish() {
  ::close(toChild_);
  toChild_ = -1;
  RunResult result;
  result.out = std::exchange(pending_, "");
  int flags = ::fcntl(fromChild_, F_GETFL);
  ::fcntl(fromChild_, F_SETFL, flags & ~O_NONBLOCK);
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fromChild_, buffer, sizeof buffer);
    if (got > 0) {
      result.out.append(buffer, static_cast<std::size_t>(got));
    } else if (!(got < 0 && errno == EINTR)) {
      break;
    }
  }
  for (;;) {
    ssize_t got = ::read(errFromChild_, buffer, sizeof buffer);
    if (got > 0) {
      result.err.append(buffer, static_cast<std::size_t>(got));
    } else if (!(got < 0 && errno == EINTR)) {
      break;
    }
  }
  result.status = waitStatus(pid_);
  pid_ = -1;
  return result;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> result;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    result.emplace_back(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return result;
}

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> result;
  for (;;) {
    std::size_t tab = line.find('\t');
    result.emplace_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return result;
    line.remove_prefix(tab + 1);
  }
}

bool wellFormed(std::string_view output) {
  if (output.empty()) return true;
  if (output.back() != '\n') return false;
  for (const auto& line : lines(output)) {
    if (line.empty() || line.find('\r') != std::string::npos) return false;
  }
  return true;
}

}  // namespace vantrel::test
