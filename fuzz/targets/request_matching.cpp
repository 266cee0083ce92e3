// SPDX-License-Identifier: MIT
// Request words to snapshot kinds: both reader loops over any standard input,
// on an empty machine. The activity reader answers a line that is, once
// trimmed, exactly one of its five kind words, and nothing else; the
// process-power reader answers exactly "sample". Every answer is one whole
// snapshot of that kind closed by its "snapshot-end" line.

#include <cstdlib>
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
    return new CollectorSet();
  }();
  return *collectors;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(fuzz::asText(data, size));
  std::vector<std::string> activity, power;
  for (const std::string& line : requestLines(input)) {
    const std::string word = ref::trim(line);
    for (const char* kind : {"resources", "processes", "thermals", "gpus", "storage"}) {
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

  // The one-shot kinds of the dispatcher: exactly the six words.
  const std::string word = ref::trim(input.substr(0, 32));
  std::ostringstream once;
  collectors.writeSnapshot(word, once);
  const bool known = word == "resources" || word == "processes" || word == "thermals" ||
                     word == "gpus" || word == "storage" || word == "power";
  FUZZ_CHECK(once.str().empty() != known);
  if (known) FUZZ_CHECK(ref::begins(once.str(), "schema\t" + schemaOf(word) + "\t1\n"));
  return 0;
}
