// SPDX-License-Identifier: MIT
// Regressions for faults found by the fuzz targets and the runs above, end to
// end: outside text that reached a record field without being made field-safe.
// Directory and file names in a fixture tree are such text too: only the
// kernel's own names are known to hold no tab or line break.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "app/run_modes.h"
#include "reliability/answers.h"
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

// The sensor ID is built from the hardware-monitoring entry's name and the
// input file's name, and was written as built.
TEST(Findings, SensorIdFromOddNamesKeepsTheTemperatureLineWellFormed) {
  struct Case {
    const char* entry;
    const char* input;
  } cases[] = {{"hwmon\n0", "temp1"}, {"hwmon0", "temp\t1"}, {"hwmon\r0", "temp1\r"}};
  for (const Case& c : cases) {
    FixtureTree tree;
    const std::string chip = std::string("sys/class/hwmon/") + c.entry + "/";
    tree.write(chip + "name", "k10temp\n");
    tree.write(chip + c.input + "_input", "45250\n");
    tree.write(chip + c.input + "_label", "Tctl\n");
    tree.write("proc/uptime", "1.00 2.00\n");
    ChildResult result = runChild(
        ChildOptions{
            {"--activity-thermals"}, fixtureEnvironment(tree), "", "", PipeSignal::Default},
        "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(answerProblem(result.out, "thermals", false), "") << result.out;
  }
}

// The zone's directory name is written as stored; a package zone directory
// whose name holds a tab split the package record. Only an ordinary user's
// power collector reads a fixture tree.
TEST(Findings, PowerZoneDirectoryNameWithTabKeepsThePackageLineWellFormed) {
  for (const std::string dirName : {"in\ttel-rapl:0", "intel-rapl\n:0", "x\r:1"}) {
    FixtureTree tree;
    const std::string zone = "sys/class/powercap/" + dirName + "/";
    tree.write(zone + "name", "package-0\n");
    tree.write(zone + "energy_uj", "123456789\n");
    tree.write(zone + "max_energy_range_uj", "262143328850\n");
    tree.write("proc/uptime", "1.00 2.00\n");
    RunOptions options;
    options.args = {"--activity-process-power"};
    options.env = fixtureEnvironment(tree);
    options.asNobody = true;
    RunResult result = run(options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(answerProblem(result.out, "power", false), "") << result.out;
  }
}

// The bounded request reader said it had read a line when the input had
// already ended: an empty input gave one empty request, and every input
// ending in a line feed one more than std::getline gives.
TEST(Findings, RequestReaderEndsWhereGetlineEnds) {
  for (const std::string input : {"", "resources\n", "a\nb", "\n\n", "  gpus \r\n"}) {
    std::istringstream bounded(input);
    std::istringstream plain(input);
    std::string request;
    std::string line;
    int requests = 0;
    int lines = 0;
    while (readRequestLine(bounded, request) && requests < 10) ++requests;
    while (std::getline(plain, line)) ++lines;
    EXPECT_EQ(requests, lines) << "input \"" << input << "\"";
  }
}

}  // namespace
}  // namespace vantrel::test
