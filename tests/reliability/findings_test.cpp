// Regressions for faults found by the fuzz targets and the runs above, end to
// end: outside text that reached a record field without being made field-safe.

#include <gtest/gtest.h>

#include <string>

#include "reliability/child_process.h"
#include "reliability/fixture_system.h"
#include "support/harness.h"

namespace vantrel::test {
namespace {

// Runs one gpus request against the small machine with the given NVIDIA
// fixture and returns the answer.
std::string gpusWithNvidiaFixture(const std::string& fixture) {
  FixtureTree tree;
  tree.apply(kSmallSystem);
  tree.write("nvidia", fixture);
  ChildResult result = runChild(
      ChildOptions{{"--activity-gpus"}, smallSystemEnvironment(tree), "", "", PipeSignal::Default},
      "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  return result.out;
}

// Trimming takes only blanks, tabs and line breaks off the ends, so a
// carriage return followed by another control byte stays inside the bus ID
// and was copied into the gpu record.
TEST(Findings, NvidiaFixtureBusIdWithCarriageReturnKeepsTheGpuLineWellFormed) {
  for (const std::string busId : {"0000:02:00.0\r\v", "0000:02:00.0\r0", "00000000:02:00.0\r\f"}) {
    std::string out = gpusWithNvidiaFixture(busId + "\tNVIDIA Test\t37.5\t1000\t8000\t1500\n");
    EXPECT_EQ(answerProblem(out, "gpus", false), "") << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vantrel::test
