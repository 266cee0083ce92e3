// SPDX-License-Identifier: MIT
// One reader answering many requests over the five kinds: after the warm-up its
// open descriptors and resident memory stay flat, and every answer is well
// formed and right. On a machine that does not change, every answer is the
// same as the first answer of its kind. On a machine that changes before every
// request (processes appearing and leaving, a process ID reused, files
// shrinking and growing, a sensor failing and coming back), every answer is the
// one-shot snapshot of the same state and shows that state's own marks.
//
// VANTREL_SOAK_REQUESTS sets the number of requests of each run (CI keeps the
// defaults); tests/reliability/long_soak.sh runs the changing machine for
// 100,000 requests and prints its figures.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "reliability/answers.h"
#include "reliability/fixture_system.h"
#include "support/harness.h"
#include "util/text.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWarmUp = 1000;
// Allocator noise; a leak of even a few bytes per request shows far above it.
constexpr long kResidentSlackKiB = kSanitized ? 4096 : 512;

int requestCount(int fallback) {
  const char* text = std::getenv("VANTREL_SOAK_REQUESTS");
  if (text == nullptr) return fallback;
  std::optional<std::uint64_t> count = parseUnsigned(text, 10);
  return count && *count > 0 && *count <= 100'000'000 ? static_cast<int>(*count) : fallback;
}

// The small machine, put into one of kStates states before each request. The
// count of states is prime to the count of kinds, so every kind meets every
// state. Everything that changes is read afresh at every snapshot; what the
// reader discovers once (CPUs, disks, GPUs, memory rate, users) stays.
class ChangingMachine {
 public:
  static constexpr int kStates = 7;

  explicit ChangingMachine(FixtureTree& tree) : tree_(tree) { tree_.mkdir("away"); }

  static std::string uptime(int state) { return std::to_string(20000 + state) + ".25"; }
  static bool sensorFails(int state) { return state == 3; }
  static std::string sensorReading(int state) { return std::to_string(45000 + 250 * state); }

  // Processes that come and go: pid kFirstExtra + j is present when bit j of
  // the state's mask is set; the odd ones are DRM clients of the GPU. The IDs
  // lie above the kernel's largest, so none can be the reader's own.
  static constexpr int kFirstExtra = 4200000;
  static constexpr int kExtras = 8;
  static constexpr std::array<unsigned, kStates> kMasks = {0x00, 0x07, 0xf0, 0x3c,
                                                           0xff, 0x81, 0x5a};
  // One ID reused by a new process (another start time, another user) in
  // every other state.
  static constexpr int kReused = 4200100;

  // The process records the state must give: pid and user.
  static std::set<std::pair<std::string, std::string>> processes(int state) {
    std::set<std::pair<std::string, std::string>> expected = {
        {"1", "root"}, {"42", "alice"}, {std::to_string(kReused), state % 2 ? "alice" : "root"}};
    for (int j = 0; j < kExtras; ++j) {
      if (kMasks[static_cast<std::size_t>(state)] & (1u << j))
        expected.emplace(std::to_string(kFirstExtra + j), j % 2 ? "alice" : "root");
    }
    return expected;
  }

  void enter(int state) {
    const auto s = static_cast<std::size_t>(state);
    put("proc/uptime", uptime(state) + " 40000.00\n");
    put("proc/loadavg", "0." + std::to_string(50 + state) + " 0.58 0.59 " +
                            std::to_string(1 + state) + "/234 567\n");
    put("proc/stat", "cpu  " + std::to_string(100 + state) + " 20 30 400 50 6 7 8 9 10\ncpu0 " +
                         std::to_string(50 + state) +
                         " 10 15 200 25 3 3 4 4 5\ncpu1 50 10 15 200 25 3 4 4 5 5\n"
                         "intr 1\nctxt 99\nbtime 1700000000\n");
    // Grows to some 50 KiB and shrinks again.
    std::string meminfo =
        "MemTotal:        8000000 kB\nMemFree:         1000000 kB\n"
        "MemAvailable:    " +
        std::to_string(4000000 - 1000 * state) +
        " kB\nCached:          2000000 kB\nSwapTotal:       1000000 kB\n"
        "SwapFree:         500000 kB\n";
    for (int i = 0; i < 400 * state; ++i) meminfo += "Padding" + std::to_string(i) + ": 1 kB\n";
    put("proc/meminfo", meminfo);
    std::string netDev =
        "Inter-| Receive | Transmit\n face |bytes packets|bytes packets\n"
        "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n  eth0: " +
        std::to_string(123456 + state) + " 100 0 0 0 0 0 0 654321 200 0 0 0 0 0 0\n";
    for (int i = 0; i < state % 3; ++i)
      netDev += "wlan" + std::to_string(i) + ": 9 1 0 0 0 0 0 0 8 1 0 0 0 0 0 0\n";
    put("proc/net/dev", netDev);
    put("sys/devices/platform/disk0/block/sda/stat",
        "100 0 " + std::to_string(2000 + state) + " 10 50 0 1000 5 0 20 15 0 0 0 0\n");
    put("sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq",
        std::to_string(2400000 + 100000 * state) + "\n");
    put("sys/devices/platform/k10temp/hwmon/hwmon0/temp1_input",
        sensorFails(state) ? "0\n" : sensorReading(state) + "\n");

    const std::string gpu = "sys/devices/pci0000:00/0000:03:00.0/";
    put(gpu + "gpu_busy_percent", std::to_string(10 * state) + "\n");
    put(gpu + "mem_info_vram_used", std::to_string(1048576 * (state + 1)) + "\n");
    std::string levels;
    for (int i = 0; i < 2 + state % 3; ++i) {
      levels += std::to_string(i) + ": " + std::to_string(500 + 100 * i) + "Mhz" +
                (i == state % 2 ? " *" : "") + "\n";
    }
    put(gpu + "pp_dpm_sclk", levels);
    put("nvidia", "00000000:01:00.0\tNVIDIA Test\t" + std::to_string(30 + state) +
                      ".5\t1000000\t8000000\t1500\n");
    std::string fdinfo =
        "pos:\t0\nflags:\t02100002\ndrm-driver:\tamdgpu\n"
        "drm-pdev:\t0000:03:00.0\ndrm-client-id:\t7\ndrm-engine-gfx:\t" +
        std::to_string(123456 + 1000 * state) + " ns\n";
    if (state % 3 > 0) fdinfo += "drm-engine-compute:\t" + std::to_string(state) + " ns\n";
    if (state % 3 > 1) fdinfo += "drm-engine-dma:\t77 ns\n";
    fdinfo += "drm-memory-vram:\t2048 KiB\ndrm-resident-vram:\t" + std::to_string(4096 + state) +
              " KiB\n";
    put("proc/42/fdinfo/5", fdinfo);

    std::string statfs = "4096 100 40 30\n/home 4096 200 100 90\n";
    for (int i = 0; i < state % 4; ++i)
      statfs +=
          "/data" + std::to_string(i) + " 4096 1000 " + std::to_string(500 + state) + " 400\n";
    put("statfs", statfs);

    for (int j = 0; j < kExtras; ++j) {
      const std::string dir = "proc/" + std::to_string(kFirstExtra + j);
      const unsigned bit = 1u << j;
      const std::string away = "away/" + std::to_string(kFirstExtra + j);
      const bool wanted = kMasks[s] & bit;
      // A process leaves and comes back by a rename: its files go with it.
      if (wanted != static_cast<bool>(present_ & bit)) {
        const std::string from = tree_.path(wanted ? away : dir);
        const std::string to = tree_.path(wanted ? dir : away);
        if (created_ & bit) {
          ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from;
        }
      }
      present_ = wanted ? present_ | bit : present_ & ~bit;
      if (!wanted) continue;
      process(dir, "w" + std::to_string(j), 1000 + j, j % 2 ? 1000 : 0, state);
      if (j % 2) {
        if (!(created_ & bit)) tree_.symlink(dir + "/fd/3", "/dev/dri/renderD128");
        put(dir + "/fdinfo/3",
            "drm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\n"
            "drm-client-id:\t" +
                std::to_string(100 + j) + "\ndrm-engine-gfx:\t" + std::to_string(1000 * j + state) +
                " ns\n");
      }
      created_ |= bit;
    }
    process("proc/" + std::to_string(kReused), state % 2 ? "reused" : "original",
            500 + 7 * (state % 2), state % 2 ? 1000 : 0, state);
  }

 private:
  void process(const std::string& dir, const std::string& name, int startTime, int uid, int state) {
    put(dir + "/stat", dir.substr(5) + " (" + name + ") S 1 1 1 0 -1 4194304 1 0 0 0 " +
                           std::to_string(5 + state) + " 1 0 0 20 0 1 0 " +
                           std::to_string(startTime) +
                           " 1000 50 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 "
                           "0 0 0 0\n");
    const std::string id = std::to_string(uid);
    put(dir + "/status",
        "Name:\t" + name + "\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n");
  }

  // Rewrites a file in place only when its content changes: the machine
  // changes before every request, so this is the soak's own hot path.
  void put(const std::string& relative, const std::string& content) {
    std::string& last = written_[relative];
    if (last == content) return;
    // Over the old content, then cut to length: truncating to nothing first
    // makes some file systems write the file out at close.
    const int fd = ::open(tree_.path(relative).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    const bool done =
        fd >= 0 &&
        ::pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()) &&
        ::ftruncate(fd, static_cast<off_t>(content.size())) == 0;
    if (fd >= 0) ::close(fd);
    if (!done) tree_.write(relative, content);
    last = content;
  }

  FixtureTree& tree_;
  std::map<std::string, std::string> written_;
  unsigned present_ = 0;  // the extra processes below proc
  unsigned created_ = 0;  // the extra processes written once, below proc or away
};

// What is wrong with an answer of the changing machine beyond its framing: its
// sample line, its sensor, its processes.
std::string stateProblem(const std::string& answer, const std::string& kind, int state) {
  std::vector<std::string> all = lines(answer);
  if (fields(all[1])[1] != ChangingMachine::uptime(state)) return "stale sample line: " + all[1];
  if (kind == "thermals") {
    const bool none = ChangingMachine::sensorFails(state);
    if (none != (all.size() == 3)) return "wrong temperature records";
    if (!none && fields(all[2]).back() != ChangingMachine::sensorReading(state))
      return "stale reading: " + all[2];
  }
  if (kind == "processes") {
    std::set<std::pair<std::string, std::string>> seen;
    for (const std::string& line : all) {
      std::vector<std::string> parts = fields(line);
      if (parts[0] == "process") seen.emplace(parts[1], parts[2]);
    }
    if (seen != ChangingMachine::processes(state)) return "wrong processes";
  }
  return "";
}

struct SoakFigures {
  std::size_t startDescriptors = 0, warmDescriptors = 0, endDescriptors = 0;
  long startResident = 0, warmResident = 0, endResident = 0;
};

void soak(int requests, bool changing) {
  FixtureTree tree;
  tree.apply(kSmallSystem);
  auto env = smallSystemEnvironment(tree);
  // Walk the processes for DRM clients on every gpus (or gpu-processes)
  // request instead of every 10 s: the shortest interval, and at least that
  // long between two of them.
  // (Assigned as a string: g++ 12 at -O3 warns falsely (-Wrestrict) on
  // assigning a one-character literal.)
  env["ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS"] = std::string("1");
  constexpr auto kWalkInterval = 1100us;
  auto lastGpusAnswer = std::chrono::steady_clock::now() - kWalkInterval;
  // Freed blocks held back by the address sanitizer would look like growth.
  env["ASAN_OPTIONS"] = "quarantine_size_mb=1";
  ChangingMachine machine(tree);
  ChildProcess reader(ChildOptions{{"--activity-reader"}, env, "", "", PipeSignal::Default});

  // Static machine: answers by kind. Changing machine: one-shot snapshots by
  // state and kind, taken the first time the pair comes up.
  std::map<std::string, std::string> reference;
  const int warmUp = std::min(kWarmUp, requests / 2);
  SoakFigures figures;
  int mismatches = 0;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::duration<double> changingTime{0};
  for (int i = 0; i < requests; ++i) {
    const std::string& kind = kReaderKinds[static_cast<std::size_t>(i) % kReaderKinds.size()];
    const int state = i % ChangingMachine::kStates;
    if (changing) {
      const auto before = std::chrono::steady_clock::now();
      machine.enter(state);
      changingTime += std::chrono::steady_clock::now() - before;
    }
    const bool walks = kind == "gpus" || kind == "gpu-processes";  // the same walk
    if (changing && walks) std::this_thread::sleep_until(lastGpusAnswer + kWalkInterval);
    ASSERT_TRUE(reader.send(kind + "\n"));
    std::optional<std::string> answer = reader.readAnswer(kind, 20s);
    if (walks) lastGpusAnswer = std::chrono::steady_clock::now();
    ASSERT_TRUE(answer.has_value()) << "no answer to request " << i << " (" << kind << ")";
    ASSERT_EQ(answerProblem(*answer, kind, true), "") << "request " << i << ":\n" << *answer;
    std::string problem;
    if (changing) {
      problem = stateProblem(*answer, kind, state);
      const std::string key = kind + " in state " + std::to_string(state);
      if (reference.find(key) == reference.end()) {
        RunResult oneShot = run("--activity-" + kind, env);
        ASSERT_EQ(oneShot.status, 0) << key;
        reference[key] = oneShot.out + "snapshot-end\t" + kind + "\n";
      }
      if (problem.empty() && *answer != reference[key])
        problem = "differs from the one-shot snapshot of " + key + ":\n" + reference[key];
    } else if (i >= static_cast<int>(kReaderKinds.size())) {
      // The first round may do one-time work; from the second on, answers repeat.
      auto [at, added] = reference.emplace(kind, *answer);
      if (!added && at->second != *answer) problem = "differs from earlier:\n" + at->second;
    }
    if (!problem.empty() && ++mismatches <= 3) {
      ADD_FAILURE() << "request " << i << " (" << kind << "): " << problem << "\nanswer:\n"
                    << *answer;
    }
    if (i == 0) {
      figures.startDescriptors = openDescriptorCount(reader.pid());
      figures.startResident = residentKiB(reader.pid());
    }
    if (i + 1 == warmUp) {
      figures.warmDescriptors = openDescriptorCount(reader.pid());
      figures.warmResident = residentKiB(reader.pid());
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  figures.endDescriptors = openDescriptorCount(reader.pid());
  figures.endResident = residentKiB(reader.pid());
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(figures.endDescriptors, figures.warmDescriptors);
  EXPECT_LE(figures.endResident, figures.warmResident + kResidentSlackKiB)
      << "resident KiB after warm-up " << figures.warmResident << ", at the end "
      << figures.endResident;
  reader.closeInput();
  EXPECT_EQ(reader.wait(20s), std::optional<int>(0));
  EXPECT_EQ(reader.err(), "");
  std::cout << "soak: " << requests << " requests (" << (changing ? "changing" : "static")
            << " machine) in " << elapsed.count() << " s (" << changingTime.count()
            << " s of it changing the machine); descriptors " << figures.startDescriptors
            << " at start, " << figures.warmDescriptors << " after " << warmUp << " requests, "
            << figures.endDescriptors << " at the end; resident KiB " << figures.startResident
            << " at start, " << figures.warmResident << " after " << warmUp << " requests, "
            << figures.endResident << " at the end\n";
}

TEST(Soak, ManyRequestsKeepDescriptorsMemoryAndAnswersSteady) {
  soak(requestCount(10000), false);
}

TEST(Soak, MachineChangingUnderTheReaderIsAnsweredRightEveryTime) {
  soak(requestCount(kSanitized ? 1050 : 2100), true);
}

}  // namespace
}  // namespace vantrel::test
