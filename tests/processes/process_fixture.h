// SPDX-License-Identifier: MIT
#pragma once

// Fake processes below a fixture tree's proc directory, and the checks every
// processes snapshot must pass.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/harness.h"

namespace vantrel::test {

struct StatFields {
  std::string state = "S";
  std::uint64_t flags = 4194560;  // an ordinary user process
  std::uint64_t utime = 7;
  std::uint64_t stime = 3;
  std::uint64_t startTime = 5000;
  std::uint64_t rss = 250;
};

inline std::string statText(std::string_view pid, std::string_view command,
                            const StatFields& f = {}) {
  return std::string(pid) + " (" + std::string(command) + ") " + f.state + " 1 1 1 0 -1 " +
         std::to_string(f.flags) + " 120 0 0 0 " + std::to_string(f.utime) + " " +
         std::to_string(f.stime) + " 0 0 20 0 1 0 " + std::to_string(f.startTime) + " 10000000 " +
         std::to_string(f.rss) + " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0\n";
}

inline std::string statusText(std::string_view uid) {
  std::string u(uid);
  return "Name:\tfake\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t1\nPid:\t1\nPPid:\t0\n"
         "Uid:\t" +
         u + "\t" + u + "\t" + u + "\t" + u + "\nGid:\t0\t0\t0\t0\nVmRSS:\t1000 kB\n";
}

// proc/PID/stat and proc/PID/status of a process of the given uid.
inline void addProcess(FixtureTree& tree, std::uint64_t pid, std::string_view command,
                       std::string_view uid, const StatFields& f = {}) {
  const std::string dir = "proc/" + std::to_string(pid);
  tree.write(dir + "/stat", statText(std::to_string(pid), command, f));
  tree.write(dir + "/status", statusText(uid));
}

// The process record expected for those fields with pages of pageKiB.
inline std::string processRecord(std::uint64_t pid, std::string_view user, std::string_view command,
                                 const StatFields& f = {}, std::uint64_t pageKiB = 4) {
  return "process\t" + std::to_string(pid) + "\t" + std::string(user) + "\t" + f.state + "\t" +
         std::to_string(f.startTime) + "\t" + std::to_string(f.utime + f.stime) + "\t" +
         std::to_string(f.rss * pageKiB) + "\t" + std::string(command);
}

// The process records of a snapshot, sorted: their order is the directory's.
inline std::vector<std::string> processRecords(std::string_view snapshot) {
  std::vector<std::string> records;
  for (auto& line : lines(snapshot)) {
    if (line.rfind("process\t", 0) == 0) records.push_back(line);
  }
  std::sort(records.begin(), records.end());
  return records;
}

inline std::vector<std::string> sorted(std::vector<std::string> records) {
  std::sort(records.begin(), records.end());
  return records;
}

// Empty when the text is one complete processes snapshot (the schema line,
// the sample line, then process records with eight well-formed fields and
// distinct process IDs), else what is wrong with it.
std::string snapshotProblem(std::string_view snapshot);

}  // namespace vantrel::test
