// SPDX-License-Identifier: MIT
#include "process_fixture.h"

#include <set>

namespace vantrel::test {

namespace {

bool isNumber(std::string_view text) {
  // Twenty digits are the length of 18446744073709551615, the largest 64-bit value. The length is
  // bounded here, not the value.
  return !text.empty() && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string recordProblem(const std::vector<std::string>& f) {
  // Comes first because the checks below index up to f[7].
  if (f.size() != 8) return "not eight fields";
  // Ten digits are enough for a 32-bit process ID. Refusing a leading zero also refuses pid 0, and
  // isNumber has already ensured that there is a first character to look at.
  if (!isNumber(f[1]) || f[1].size() > 10 || f[1][0] == '0') return "bad pid";
  if (f[2].empty()) return "empty user";
  if (f[3].size() != 1) return "state not one character";
  if (!isNumber(f[4]) || f[4] == "0") return "bad start time";
  if (!isNumber(f[5]) || !isNumber(f[6])) return "bad counter";
  const std::string& command = f[7];
  // An empty command is allowed; a tab or line break inside one would split the record.
  if (command.find_first_of("\t\r\n") != std::string::npos) return "command not field-safe";
  if (!command.empty() && (command.front() == ' ' || command.back() == ' '))
    return "command not trimmed";
  return "";
}

}  // namespace

std::string snapshotProblem(std::string_view snapshot) {
  if (!wellFormed(snapshot)) return "not well formed";
  auto all = lines(snapshot);
  if (all.size() < 2 || all[0] != "schema\tactivity-processes\t1") return "no schema line";
  auto sample = fields(all[1]);
  // The second field, sample[1], is left unchecked.
  if (sample.size() != 4 || sample[0] != "sample" || !isNumber(sample[2]) || !isNumber(sample[3]))
    return "bad sample line: " + all[1];
  std::set<std::string> pids;
  for (std::size_t i = 2; i < all.size(); ++i) {
    auto f = fields(all[i]);
    if (f.empty() || f[0] != "process") return "not a process record: " + all[i];
    if (auto problem = recordProblem(f); !problem.empty()) return problem + ": " + all[i];
    // insert reports false for a pid already seen, which catches one process listed twice.
    if (!pids.insert(f[1]).second) return "pid twice: " + all[i];
  }
  return "";
}

}  // namespace vantrel::test
