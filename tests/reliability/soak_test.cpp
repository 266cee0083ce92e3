// SPDX-License-Identifier: MIT
// One reader answering ten thousand requests over the five kinds: after the
// warm-up its open descriptors and resident memory stay flat, and every answer
// is well formed and the same as the first answers of its kind (the fixture
// tree does not change, so neither may the snapshots).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "reliability/answers.h"
#include "reliability/fixture_system.h"
#include "support/harness.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

constexpr int kRequests = 10000;
constexpr int kWarmUp = 1000;
// Allocator noise; a leak of even a few bytes per request shows far above it.
constexpr long kResidentSlackKiB = kSanitized ? 4096 : 512;

TEST(Soak, TenThousandRequestsKeepDescriptorsMemoryAndAnswersSteady) {
  FixtureTree tree;
  tree.apply(kSmallSystem);
  auto env = smallSystemEnvironment(tree);
  // Walk the processes for DRM clients on every request instead of every 10 s.
  // (Assigned as a string: g++ 12 at -O3 warns falsely (-Wrestrict) on
  // assigning a one-character literal.)
  env["ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS"] = std::string("1");
  // Freed blocks held back by the address sanitizer would look like growth.
  env["ASAN_OPTIONS"] = "quarantine_size_mb=1";
  ChildProcess reader(ChildOptions{{"--activity-reader"}, env, "", "", PipeSignal::Default});

  std::map<std::string, std::string> reference;
  std::size_t warmDescriptors = 0;
  long warmResident = 0;
  int mismatches = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string& kind = kReaderKinds[static_cast<std::size_t>(i) % kReaderKinds.size()];
    ASSERT_TRUE(reader.send(kind + "\n"));
    std::optional<std::string> answer = reader.readAnswer(kind, 20s);
    ASSERT_TRUE(answer.has_value()) << "no answer to request " << i << " (" << kind << ")";
    ASSERT_EQ(answerProblem(*answer, kind, true), "") << "request " << i << ":\n" << *answer;
    // The first round may do one-time work; from the second on, answers repeat.
    if (i >= static_cast<int>(kReaderKinds.size())) {
      auto [at, added] = reference.emplace(kind, *answer);
      if (!added && at->second != *answer && ++mismatches <= 3) {
        ADD_FAILURE() << "request " << i << " (" << kind << ") differs:\n"
                      << *answer << "\nearlier:\n"
                      << at->second;
      }
    }
    if (i + 1 == kWarmUp) {
      warmDescriptors = openDescriptorCount(reader.pid());
      warmResident = residentKiB(reader.pid());
    }
  }
  EXPECT_EQ(openDescriptorCount(reader.pid()), warmDescriptors);
  const long endResident = residentKiB(reader.pid());
  EXPECT_LE(endResident, warmResident + kResidentSlackKiB)
      << "resident KiB after warm-up " << warmResident << ", at the end " << endResident;
  reader.closeInput();
  EXPECT_EQ(reader.wait(20s), std::optional<int>(0));
  EXPECT_EQ(reader.err(), "");
}

}  // namespace
}  // namespace vantrel::test
