// SPDX-License-Identifier: MIT
// Request words to snapshot kinds: both reader loops over any standard input,
// on an empty machine. The activity reader answers a line that is, once
// trimmed, exactly one of its five kind words, and nothing else; the
// process-power reader answers exactly "sample". Every answer is one whole
// snapshot of that kind closed by its "snapshot-end" line. The command line
// takes its one argument from the input's first line: exactly one of the
// options, byte for byte, or the usage text and status 64.

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/collector_set.h"
#include "app/run_modes.h"
#include "fuzz_check.h"
#include "reference.h"
#include "scratch_dir.h"

namespace {

using namespace vantrel;
namespace ref = vantrel::reference;

// The request lines as std::getline gives them.
std::vector<std::string> requestLines(std::string_view input) {
  std::vector<std::string> out = ref::cut(input, '\n');
  if (out.back().empty()) out.pop_back();
  return out;
}

std::string schemaOf(std::string_view kind) {
  return kind == "power" ? "activity-process-power" : "activity-" + std::string(kind);
}

// The kinds answered, in order, and that each answer is framed as its kind's.
std::vector<std::string> answeredKinds(const std::string& output) {
  std::vector<std::string> kinds;
  std::vector<std::string> lines = ref::cut(output, '\n');
  FUZZ_CHECK(lines.back().empty());
  lines.pop_back();
  std::string open;
  for (const std::string& line : lines) {
    if (open.empty()) {
      FUZZ_CHECK(ref::begins(line, "schema\tactivity-"));
      open = line;
      continue;
    }
    if (ref::begins(line, "snapshot-end\t")) {
      const std::string kind = line.substr(13);
      FUZZ_CHECK(open == "schema\t" + schemaOf(kind) + "\t1");
      kinds.push_back(kind);
      open.clear();
    }
  }
  FUZZ_CHECK(open.empty());
  return kinds;
}

CollectorSet& emptyMachine() {
  static CollectorSet* collectors = [] {
    const auto empty = fuzz::scratchDir() / "empty";
    std::filesystem::create_directories(empty);
    ::setenv("ZORVIK_SYSTEM_STATS_PROC_PATH", empty.c_str(), 1);
    ::setenv("ZORVIK_SYSTEM_STATS_SYS_PATH", empty.c_str(), 1);
    ::setenv("ZORVIK_SYSTEM_STATS_PASSWD_PATH", (empty / "passwd").c_str(), 1);
    ::setenv("ZORVIK_SYSTEM_STATS_ROOT_PATH", (empty / "none").c_str(), 1);
    ::setenv("ZORVIK_SYSTEM_STATS_UDEV_DATA_PATH", (empty / "udev").c_str(), 1);
    ::setenv("ZORVIK_SYSTEM_STATS_NVIDIA_FIXTURE_PATH", (empty / "nvidia").c_str(), 1);
    ::setenv("ZORVIK_SYSTEM_STATS_STATFS_FIXTURE_PATH", (empty / "statfs").c_str(), 1);
    ::setenv("ZORVIK_SYSTEM_STATS_CGROUP_PATH", (empty / "cgroup").c_str(), 1);
    return new CollectorSet();
  }();
  return *collectors;
}

// The request words of the activity reader, each a kind of the dispatcher.
constexpr const char* kActivityKinds[] = {"resources", "processes", "thermals", "gpus",   "storage",
                                          "system",    "cgroups",   "sensors",  "gpu-processes"};

const std::string kUsage =
    "Usage: vantrel [--bar-widget|--activity-reader|--activity-resources|--activity-processes|"
    "--activity-thermals|--activity-gpus|--activity-process-power|--activity-process-power-reader|"
    "--activity-storage|--activity-system|--activity-cgroups|--activity-sensors|"
    "--activity-gpu-processes]\n";

// Runs the command line with standard input, output and error replaced.
struct CommandLineRun {
  int status;
  std::string out, err;
};

CommandLineRun runWith(std::vector<std::string> arguments, const std::string& input) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::istringstream in(input);
  std::ostringstream out, err;
  std::streambuf* oldIn = std::cin.rdbuf(in.rdbuf());
  std::streambuf* oldOut = std::cout.rdbuf(out.rdbuf());
  std::streambuf* oldErr = std::cerr.rdbuf(err.rdbuf());
  const int status =
      runCommandLine(static_cast<int>(arguments.size()), argv.data(), emptyMachine());
  std::cin.rdbuf(oldIn);
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);
  std::cin.clear();
  std::cout.clear();
  std::cerr.clear();
  return {status, out.str(), err.str()};
}

void checkCommandLine(const std::string& input, const std::vector<std::string>& activity,
                      const std::vector<std::string>& power) {
  const std::size_t newline = input.find('\n');
  const std::string option = input.substr(0, newline);
  const std::string rest = newline == std::string::npos ? "" : input.substr(newline + 1);
  if (option.find('\0') != std::string::npos) return;
  std::vector<std::string> restActivity, restPower;
  for (const std::string& line : requestLines(rest)) {
    const std::string word = ref::trim(line);
    for (const char* kind : kActivityKinds) {
      if (word == kind) restActivity.push_back(word);
    }
    if (word == "sample") restPower.push_back("power");
  }
  (void)activity;
  (void)power;

  const CommandLineRun run = runWith({"vantrel", option}, rest);
  const std::map<std::string, std::string> oneShot = {
      {"--activity-resources", "resources"}, {"--activity-processes", "processes"},
      {"--activity-thermals", "thermals"},   {"--activity-gpus", "gpus"},
      {"--activity-process-power", "power"}, {"--activity-storage", "storage"},
      {"--activity-system", "system"},       {"--activity-cgroups", "cgroups"},
      {"--activity-sensors", "sensors"},     {"--activity-gpu-processes", "gpu-processes"}};
  if (option == "--bar-widget") {
    FUZZ_CHECK(run.status == 0 && run.out.empty() && run.err.empty());
  } else if (option == "--activity-reader") {
    FUZZ_CHECK(run.status == 0 && run.err.empty() && answeredKinds(run.out) == restActivity);
  } else if (option == "--activity-process-power-reader") {
    FUZZ_CHECK(run.status == 0 && run.err.empty() && answeredKinds(run.out) == restPower);
  } else if (oneShot.count(option)) {
    FUZZ_CHECK(run.status == 0 && run.err.empty());
    FUZZ_CHECK(ref::begins(run.out, "schema\t" + schemaOf(oneShot.at(option)) + "\t1\n"));
    FUZZ_CHECK(run.out.find("snapshot-end") == std::string::npos);
  } else if (option == "--version") {
    FUZZ_CHECK(run.status == 0 && run.err.empty() && run.out == std::string(kVersionLine) + "\n");
  } else {
    FUZZ_CHECK(run.status == 64 && run.out.empty() && run.err == kUsage);
  }
  // No argument: nothing at all; two: nothing, status 64.
  const CommandLineRun none = runWith({"vantrel"}, rest);
  FUZZ_CHECK(none.status == 0 && none.out.empty() && none.err.empty());
  const CommandLineRun two = runWith({"vantrel", option, option}, rest);
  FUZZ_CHECK(two.status == 64 && two.out.empty() && two.err.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(fuzz::asText(data, size));
  std::vector<std::string> activity, power;
  for (const std::string& line : requestLines(input)) {
    const std::string word = ref::trim(line);
    for (const char* kind : kActivityKinds) {
      if (word == kind) activity.push_back(word);
    }
    if (word == "sample") power.push_back("power");
  }

  CollectorSet& collectors = emptyMachine();
  std::istringstream in(input);
  std::ostringstream out;
  runActivityReader(collectors, in, out);
  FUZZ_CHECK(answeredKinds(out.str()) == activity);

  std::istringstream powerIn(input);
  std::ostringstream powerOut;
  runProcessPowerReader(collectors, powerIn, powerOut);
  FUZZ_CHECK(answeredKinds(powerOut.str()) == power);

  // The one-shot kinds of the dispatcher: exactly the reader's words and "power".
  const std::string word = ref::trim(input.substr(0, 32));
  std::ostringstream once;
  collectors.writeSnapshot(word, once);
  const bool known =
      word == "power" || std::find(std::begin(kActivityKinds), std::end(kActivityKinds), word) !=
                             std::end(kActivityKinds);
  FUZZ_CHECK(once.str().empty() != known);
  if (known) FUZZ_CHECK(ref::begins(once.str(), "schema\t" + schemaOf(word) + "\t1\n"));

  checkCommandLine(input, activity, power);
  return 0;
}
