// SPDX-License-Identifier: MIT
// A reader on the real proc file system keeps each process's stat file open
// and reads it again with pread. Processes that start, rename themselves, end
// and come back under the same process ID must still be answered exactly, the
// reader's descriptors must follow the live processes, and a low descriptor
// limit must only make it read the rest as a one-shot run does.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "process_fixture.h"
#include "support/harness.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// A child that names itself as told on its command pipe (one name per line),
// acknowledges each name, and ends when the pipe closes. After fork only
// async-signal-safe calls.
class NamedChild {
 public:
  explicit NamedChild(const std::string& name, uid_t uid = 0) {
    int commands[2], acks[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(acks, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing else stays open here: a copy of another child's pipe or of
      // the reader's input would keep them from ever seeing their end.
      const unsigned low = static_cast<unsigned>(std::min(commands[0], acks[1]));
      const unsigned high = static_cast<unsigned>(std::max(commands[0], acks[1]));
      ::close_range(3, low - 1, 0);
      ::close_range(low + 1, high - 1, 0);
      ::close_range(high + 1, ~0U, 0);
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
        _exit(1);
      char line[16];
      std::size_t used = 0;
      ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
      char ack = 1;
      if (::write(acks[1], &ack, 1) != 1) _exit(1);
      char c;
      while (::read(commands[0], &c, 1) == 1) {
        if (c != '\n') {
          if (used + 1 < sizeof line) line[used++] = c;
          continue;
        }
        line[used] = '\0';
        used = 0;
        ::prctl(PR_SET_NAME, line, 0, 0, 0);
        if (::write(acks[1], &ack, 1) != 1) _exit(1);
      }
      _exit(0);
    }
    ::close(commands[0]);
    ::close(acks[1]);
    commands_ = commands[1];
    acks_ = acks[0];
    awaitAck();
  }
  ~NamedChild() { stop(); }
  NamedChild(const NamedChild&) = delete;
  NamedChild& operator=(const NamedChild&) = delete;

  pid_t pid() const { return pid_; }
  void rename(const std::string& name) {
    const std::string line = name + "\n";
    if (::write(commands_, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
      awaitAck();
  }
  // Ends the child and reaps it, so that its process ID is free again.
  void stop() {
    if (pid_ <= 0) return;
    ::close(commands_);
    ::close(acks_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  void awaitAck() {
    char ack;
    while (::read(acks_, &ack, 1) < 0 && errno == EINTR) {
    }
  }
  pid_t pid_ = -1;
  int commands_ = -1;
  int acks_ = -1;
};

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string userNameOf(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

// What a process record must say of a live process, as its own files say it
// now: process ID, user, start time and command (state and counters move).
std::string identityOf(pid_t pid, uid_t uid) {
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(") ");
  if (open == std::string::npos || close == std::string::npos) return "gone";
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return std::to_string(pid) + "\t" + userNameOf(uid) + "\t" + field + "\t" +
         stat.substr(open + 1, close - open - 1);
}

// The same fields of every record of an answer.
std::set<std::string> identitiesIn(const std::string& answer) {
  std::set<std::string> identities;
  for (const std::string& record : processRecords(answer)) {
    const std::vector<std::string> f = fields(record);
    if (f.size() == 8) identities.insert(f[1] + "\t" + f[2] + "\t" + f[4] + "\t" + f[7]);
  }
  return identities;
}

std::string describe(const std::set<std::string>& identities) {
  std::string text;
  for (const std::string& identity : identities) text += "  " + identity + "\n";
  return text;
}

// Runs in a new pid namespace with its own proc mount, as its process 1: a
// reader and children whose process IDs this process controls through
// ns_last_pid. Returns what went wrong, or nothing.
std::string reuseInNewNamespace() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return "skip: cannot mount a proc file system for the namespace";
  const uid_t nobody = 65534;
  ChildProcess reader(ChildOptions{{"--activity-reader"}, {}, "", "", PipeSignal::Default});
  std::map<pid_t, uid_t> live = {{1, 0}};  // this process and its children
  std::string problems;
  std::size_t constant = 0;
  auto check = [&](const std::string& step) {
    if (!reader.send("processes\n")) return void(problems += step + ": the reader is gone\n");
    std::optional<std::string> answer = reader.readAnswer("processes", 10s);
    if (!answer) return void(problems += step + ": no answer\n");
    std::set<std::string> expected;
    for (const auto& [pid, uid] : live) expected.insert(identityOf(pid, uid));
    const std::set<std::string> got = identitiesIn(*answer);
    if (got != expected)
      problems += step + ": answered\n" + describe(got) + "where the live processes are\n" +
                  describe(expected);
    // Beside the held stat files, a constant few: the standard streams and
    // the reader's own files of the proc root.
    const std::size_t descriptors = openDescriptorCount(reader.pid());
    if (constant == 0) constant = descriptors - live.size();
    if (constant > 10)
      problems += step + ": " + std::to_string(constant) + " descriptors more than processes\n";
    if (descriptors != live.size() + constant)
      problems += step + ": " + std::to_string(descriptors) + " descriptors for " +
                  std::to_string(live.size()) + " processes, not " + std::to_string(constant) +
                  " more as before\n";
  };
  auto nextPid = [](pid_t pid) { std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1; };

  std::vector<std::unique_ptr<NamedChild>> children;
  for (const char* name : {"alpha", "beta", "gamma", "delta"}) {
    children.push_back(std::make_unique<NamedChild>(name));
    live[children.back()->pid()] = 0;
  }
  check("four children");
  children[1]->rename("beta renamed");
  check("a child renamed");

  const pid_t reused = children[2]->pid();
  children[2]->stop();
  live.erase(reused);
  check("a child ended");
  nextPid(reused);
  children.push_back(std::make_unique<NamedChild>("epsilon", nobody));
  if (children.back()->pid() != reused) return "ns_last_pid did not give the process ID back";
  live[reused] = nobody;
  check("its process ID reused by another user");

  // Ended and reused between two requests, most likely within the same clock
  // tick, so that only the failing held file tells the two processes apart.
  const pid_t quick = children[3]->pid();
  children[3]->stop();
  nextPid(quick);
  children.push_back(std::make_unique<NamedChild>("zeta", nobody));
  if (children.back()->pid() != quick) return "ns_last_pid did not give the process ID back";
  live.erase(quick);
  live[quick] = nobody;
  check("a process ID reused between requests");

  std::vector<std::unique_ptr<NamedChild>> many;
  for (int i = 0; i < 40; ++i) {
    many.push_back(std::make_unique<NamedChild>("sleeper" + std::to_string(i)));
    live[many.back()->pid()] = 0;
  }
  check("forty more");
  for (int i = 0; i < 30; ++i) {
    live.erase(many[i]->pid());
    many[i]->stop();
  }
  check("thirty of them ended");

  reader.closeInput();
  if (reader.wait(10s) != std::optional<int>(0)) problems += "the reader did not end well\n";
  return problems;
}

TEST(HeldProcessFiles, ReusedProcessIdsInANewPidNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace and ns_last_pid";
  // Only this child enters the namespaces; its own child is process 1 there.
  const std::string result = inChildProcess([] {
    return ::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ? "skip: no new pid namespace here"
                                                      : inChildProcess(reuseInNewNamespace);
  });
  if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result.substr(6);
  EXPECT_EQ(result, "");
}

// "Max open files" soft and hard limits of a process, as /proc writes them.
std::pair<std::string, std::string> descriptorLimitsOf(pid_t pid) {
  std::istringstream limits(fileText("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// The highest number of a file below /proc a process holds (what it inherited
// is not its own).
int highestHeldDescriptor(pid_t pid) {
  int highest = -1;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string().rfind("/proc/", 0) != 0)
      continue;
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// A reader started under a limit of 64 descriptors, soft and hard (all it can
// hold is a few dozen files) or soft only (it may raise the limit), with more
// children of this test than that: every child is answered, through a held
// file or not.
TEST(HeldProcessFiles, ALowDescriptorLimitStillAnswersEveryProcess) {
  const uid_t self = ::geteuid();
  for (const char* ulimit : {"ulimit -n 64", "ulimit -S -n 64"}) {
    SCOPED_TRACE(ulimit);
    std::vector<std::unique_ptr<NamedChild>> children;
    for (int i = 0; i < 120; ++i)
      children.push_back(std::make_unique<NamedChild>("low" + std::to_string(i)));
    ChildOptions options{
        {"-c", std::string(ulimit) + " && exec '" + builtBinary() + "' --activity-reader"},
        {},
        "",
        "",
        PipeSignal::Default};
    options.binary = "/bin/sh";
    ChildProcess reader(options);
    std::size_t firstDescriptors = 0;
    std::string firstSoft;
    std::string firstHard;
    int firstHighest = -1;
    for (int round = 0; round < 3; ++round) {
      // The second round ends half the children, the third starts new ones.
      if (round == 1)
        for (int i = 0; i < 60; ++i) children[i]->stop();
      if (round == 2)
        for (int i = 0; i < 20; ++i)
          children.push_back(std::make_unique<NamedChild>("new" + std::to_string(i)));
      ASSERT_TRUE(reader.send("processes\n"));
      std::optional<std::string> answer = reader.readAnswer("processes", 10s);
      ASSERT_TRUE(answer.has_value());
      ASSERT_EQ(snapshotProblem(answer->substr(0, answer->rfind("snapshot-end"))), "") << *answer;
      const std::set<std::string> got = identitiesIn(*answer);
      for (const auto& child : children) {
        if (child->pid() <= 0) continue;
        EXPECT_EQ(got.count(identityOf(child->pid(), self)), 1u)
            << "round " << round << ": " << identityOf(child->pid(), self);
      }
      if (round == 0) {
        firstDescriptors = openDescriptorCount(reader.pid());
        std::tie(firstSoft, firstHard) = descriptorLimitsOf(reader.pid());
        firstHighest = highestHeldDescriptor(reader.pid());
      }
    }
    if (std::string_view(ulimit) == "ulimit -n 64") {
      EXPECT_EQ(firstSoft, "64");
      EXPECT_GT(firstDescriptors, 10u);  // it still holds what fits
      EXPECT_LT(firstHighest, 64);
    } else {
      // Raised as far as the held files need, not up to the hard limit;
      // where the hard limit leaves room, they are held from 1024 up.
      EXPECT_GT(firstDescriptors, 120u);
      const std::size_t needed = static_cast<std::size_t>(firstHighest) + 1;
      EXPECT_GT(std::stoul(firstSoft), needed - 1);
      EXPECT_LT(std::stoul(firstSoft), needed + 200);
      if (firstHard == "unlimited" || std::stoul(firstHard) > 1024 + firstDescriptors + 200) {
        EXPECT_GE(firstHighest, 1024 + 120);
      }
    }
    reader.closeInput();
    EXPECT_EQ(reader.wait(10s), std::optional<int>(0));
  }
}

// Every descriptor the reader keeps is closed on exec: a program it starts
// inherits none of them.
TEST(HeldProcessFiles, HeldDescriptorsAreCloseOnExec) {
  ChildProcess reader(ChildOptions{{"--activity-reader"}, {}, "", "", PipeSignal::Default});
  for (const char* kind : {"processes", "resources", "thermals"}) {
    ASSERT_TRUE(reader.send(std::string(kind) + "\n"));
    ASSERT_TRUE(reader.readAnswer(kind, 10s).has_value()) << kind;
  }
  // Only what the reader opened itself: descriptors it inherited from
  // whoever runs the tests are theirs.
  const std::string fds = "/proc/" + std::to_string(reader.pid()) + "/fd";
  std::size_t held = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("/proc/", 0) != 0 && target.rfind("/sys/", 0) != 0) continue;
    ++held;
    const std::string info = fileText("/proc/" + std::to_string(reader.pid()) + "/fdinfo/" +
                                      entry.path().filename().string());
    const std::size_t flags = info.find("flags:");
    ASSERT_NE(flags, std::string::npos) << info;
    const unsigned long value = std::stoul(info.substr(flags + 6), nullptr, 8);
    EXPECT_NE(value & O_CLOEXEC, 0u) << target << ":\n" << info;
  }
  EXPECT_GT(held, 10u);  // the stat files of this machine's processes at least
  reader.closeInput();
  EXPECT_EQ(reader.wait(10s), std::optional<int>(0));
}

}  // namespace
}  // namespace vantrel::test
