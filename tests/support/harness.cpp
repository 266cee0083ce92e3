// SPDX-License-Identifier: MIT
#include "support/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace vantrel::test {

namespace fs = std::filesystem;

namespace {

// Builds throwaway directory trees from text and runs the built binary, or another program,
// against them. A tree's paths become environment settings, which go through ChildOptions into a
// ChildProcess, either for one run to its end or for a session of requests and answers. Each wait
// for a child has the same time limit, and running over it is recorded as a test failure while the
// output so far is still returned. A tree that cannot be set up throws instead. The remaining
// helpers cut the output into lines and fields and run code in a forked copy of the test.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept as it stands.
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
      // Here i is on the 'x' and the two digits follow it, so \x41 gives 'A'. With fewer than two
      // characters left the branch is not taken, and \x4 at the end gives "x4".
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      // An escaped backslash lands here, and so does any other character: the backslash goes, the
      // character stays.
      out.push_back(next);
    }
  }
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Blanks at the end of a fixture line are lost, but this runs before unescape, so content that
  // must end in a blank can write it as \x20.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

constexpr std::chrono::milliseconds kTimeout = std::chrono::seconds(60);

}  // namespace

FixtureTree::FixtureTree() {
  // mkdtemp writes the chosen name over the X characters, so it needs a string it may change.
  std::string pattern = (fs::temp_directory_path() / "vantrel-fixture-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp creates the directory with mode 0700; the chmod that follows lets a child running as
  // another user enter it.
  root_ = pattern;
  ::chmod(root_.c_str(), 0755);
}

FixtureTree::~FixtureTree() {
  std::error_code ignored;
  // The error code overload keeps a failed removal from throwing out of the destructor, which
  // would end the whole test program.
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
  // Opening a symbolic link for writing would follow it and change the file it points to, possibly
  // outside the tree, so the link is removed first.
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
  // create_symlink fails on a name that exists, so an earlier file or link has to go first.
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
    // Skipping empty lines here also keeps back() below from being called on an empty view.
    if (line.empty() || line.front() == '#') continue;
    // The arrow is looked for before the colon, so a line with " -> " anywhere becomes a link,
    // even if it also has ": ".
    if (std::size_t arrow = line.find(" -> "); arrow != std::string_view::npos) {
      symlink(line.substr(0, arrow), line.substr(arrow + 4));
    } else if (std::size_t colon = line.find(": "); colon != std::string_view::npos) {
      // The first ": " splits the line, so content may hold more of them but a path may not. Only
      // content is unescaped; paths and link targets are taken literally.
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
  // Only names are built here, so a tree needs to hold no more than its test reads. Callers get
  // their own map and may change entries.
  return {
      {"ZORVIK_SYSTEM_STATS_PROC_PATH", tree.path("proc")},
      {"ZORVIK_SYSTEM_STATS_SYS_PATH", tree.path("sys")},
      {"ZORVIK_SYSTEM_STATS_PASSWD_PATH", tree.path("passwd")},
      {"ZORVIK_SYSTEM_STATS_ROOT_PATH", tree.root()},
      {"ZORVIK_SYSTEM_STATS_UDEV_DATA_PATH", tree.path("udev")},
      {"ZORVIK_SYSTEM_STATS_DRM_DEVICE_PATH", tree.path("dev/dri")},
      {"ZORVIK_SYSTEM_STATS_CGROUP_PATH", tree.path("cgroup")},
      {"ZORVIK_SYSTEM_STATS_NVIDIA_DEVICE_PATH", tree.path("dev")},
  };
}

RunResult run(const RunOptions& options) {
  ChildOptions childOptions;
  childOptions.args = options.args;
  childOptions.env = options.env;
  childOptions.stdoutPath = options.stdoutPath;
  childOptions.asNobody = options.asNobody;
  childOptions.binary = options.binary;
  ChildProcess child(childOptions);
  // Input is written while the outputs are drained, since a child blocked on a full output pipe
  // would stop reading its input.
  std::optional<int> status = child.wait(kTimeout, options.input);
  if (!status) ADD_FAILURE() << "timeout running " << child.binary();
  return RunResult{child.out(), child.err(), status.value_or(-1)};
}

RunResult run(std::string_view argument, const std::map<std::string, std::string>& env) {
  RunOptions options;
  options.args = {std::string(argument)};
  options.env = env;
  return run(options);
}

ReaderSession::ReaderSession(std::vector<std::string> args, std::map<std::string, std::string> env,
                             bool asNobody) {
  ChildOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.asNobody = asNobody;
  child_ = std::make_unique<ChildProcess>(options);
}

ReaderSession::~ReaderSession() = default;

void ReaderSession::send(std::string_view text) {
  // A failed write is not reported here; in request it shows up as a missing answer.
  child_->send(text);
}

std::string ReaderSession::request(std::string_view line, std::string_view kind) {
  send(std::string(line) + "\n");
  std::optional<std::string> answer = child_->readAnswer(kind, kTimeout);
  if (answer) return *answer;
  ADD_FAILURE() << "no answer to " << line << " (the reader ended or timed out)";
  return child_->takeOut();
}

RunResult ReaderSession::finish() {
  // Waiting closes standard input, which is the reader's signal to end, so no request can follow.
  std::optional<int> status = child_->wait(kTimeout);
  if (!status) ADD_FAILURE() << "the reader did not end after its input closed";
  return RunResult{child_->takeOut(), child_->err(), status.value_or(-1)};
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> result;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    result.emplace_back(text.substr(0, newline));
    // Text after the last line feed counts as a line, while a final line feed adds none:
    // "a\n\nb\n" gives "a", "" and "b".
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return result;
}

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> result;
  for (;;) {
    std::size_t tab = line.find('\t');
    // Empty fields are kept, so "a\t\t" gives three, and an empty line still gives one, which
    // makes the first element valid to read.
    result.emplace_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return result;
    line.remove_prefix(tab + 1);
  }
}

bool wellFormed(std::string_view output) {
  if (output.empty()) return true;
  // lines() gives the same result with or without a final line feed, so its absence must be caught
  // here.
  if (output.back() != '\n') return false;
  for (const auto& line : lines(output)) {
    if (line.empty() || line.find('\r') != std::string::npos) return false;
  }
  return true;
}

std::string inChildProcess(const std::function<std::string()>& body) {
  int report[2];
  // Close-on-exec keeps the pipe out of programs that body may start; one that outlived the child
  // would hold the writing end open and the read below would not end.
  if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe for the child's report";
  const pid_t child = ::fork();
  if (child < 0) return "no child process";
  if (child == 0) {
    ::close(report[0]);
    const std::string result = body();
    if (::write(report[1], result.data(), result.size()) < 0) _exit(2);
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run and be flushed twice.
    _exit(0);
  }
  ::close(report[1]);
  std::string result;
  char buffer[4096];
  ssize_t got;
  // The end is seen only once no writing end is open, hence the parent closes its own first.
  // Reading comes before waitpid because a child with a long report blocks until the pipe is
  // drained.
  while ((got = ::read(report[0], buffer, sizeof buffer)) > 0)
    result.append(buffer, static_cast<std::size_t>(got));
  ::close(report[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    result += " (the child failed)";
  return result;
}

bool swapNames(const FixtureTree& tree, std::string_view first, std::string_view second) {
  const std::string aside = tree.path(first) + ".swapping";
  // The first name is moved aside, the second takes its place, then the one aside takes the
  // second. For a moment a name is missing, and a failed step leaves the earlier renames in place.
  return std::rename(tree.path(first).c_str(), aside.c_str()) == 0 &&
         std::rename(tree.path(second).c_str(), tree.path(first).c_str()) == 0 &&
         std::rename(aside.c_str(), tree.path(second).c_str()) == 0;
}

}  // namespace vantrel::test
