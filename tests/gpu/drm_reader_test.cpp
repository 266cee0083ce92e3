// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "gpu_fixtures.h"
#include "support/harness.h"

namespace vantrel {
namespace {

using test::FixtureTree;

std::string engineLines(const std::string& answer) {
  std::string engines;
  for (const std::string& line : test::lines(answer)) {
    if (line.rfind("engine\t", 0) == 0) engines += line + "\n";
  }
  return engines;
}

std::string client(const std::string& id, const std::string& nanoseconds) {
  return "drm-client-id:\t" + id + "\ndrm-pdev:\t0000:03:00.0\ndrm-engine-gfx:\t" + nanoseconds +
         " ns\n";
}

class DrmReader : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.apply("proc/uptime: 5.00 1.00\\n\n");
    tree.apply(test::amdDiscrete());
    addClient("100", "1", "10");
    env = test::fixtureEnvironment(tree);
  }
  void addClient(const std::string& pid, const std::string& id, const std::string& ns) {
    tree.symlink("proc/" + pid + "/fd/5", "/dev/dri/renderD128");
    tree.write("proc/" + pid + "/fdinfo/5", client(id, ns));
  }

  FixtureTree tree;
  std::map<std::string, std::string> env;
};

TEST_F(DrmReader, BetweenWalksOnlyKnownClientsAreRead) {
  // The largest interval: the deadline saturates, so the one walk is the first.
  env["ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS"] = "18446744073709551615";
  test::ReaderSession reader({"--activity-reader"}, env);
  EXPECT_EQ(engineLines(reader.request("gpus", "gpus")),
            "engine\t0000:03:00.0\t1\tgfx\t10\t-1\t1\ttime\n");

  tree.write("proc/100/fdinfo/5", client("1", "11"));
  addClient("200", "2", "20");  // opened after the walk
  EXPECT_EQ(engineLines(reader.request("gpus", "gpus")),
            "engine\t0000:03:00.0\t1\tgfx\t11\t-1\t1\ttime\n");

  tree.remove("proc/100");  // ended
  EXPECT_EQ(engineLines(reader.request("gpus", "gpus")), "");
  EXPECT_EQ(reader.finish().status, 0);
}

TEST_F(DrmReader, NextWalkFindsClientsThatOpenedSince) {
  env.insert_or_assign("ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS", std::string("1"));
  test::ReaderSession reader({"--activity-reader"}, env);
  EXPECT_EQ(engineLines(reader.request("gpus", "gpus")),
            "engine\t0000:03:00.0\t1\tgfx\t10\t-1\t1\ttime\n");
  addClient("200", "2", "20");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(engineLines(reader.request("gpus", "gpus")),
            "engine\t0000:03:00.0\t1\tgfx\t10\t-1\t1\ttime\n"
            "engine\t0000:03:00.0\t2\tgfx\t20\t-1\t1\ttime\n");
  EXPECT_EQ(reader.finish().status, 0);
}

}  // namespace
}  // namespace vantrel
