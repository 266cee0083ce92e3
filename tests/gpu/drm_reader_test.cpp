// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "gpu_fixtures.h"
#include "open_log.h"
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
  void addClient(const std::string& pid, const std::string& id, const std::string& ns,
                 const std::string& fd = "5") {
    tree.symlink("proc/" + pid + "/fd/" + fd, "/dev/dri/renderD128");
    tree.write("proc/" + pid + "/fdinfo/" + fd, client(id, ns));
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

const std::string kFirstClient = "engine\t0000:03:00.0\t1\tgfx\t10\t-1\t1\ttime\n";
const std::string kBothClients = kFirstClient + "engine\t0000:03:00.0\t2\tgfx\t20\t-1\t1\ttime\n";

// A DRM device directory of regular files: opening one is an open of the node
// for inotify too. Process 100 is there from the start, so only a walk of
// all processes lists its descriptors: the openings of its fd directory
// count those walks.
class WatchedDrmReader : public DrmReader {
 protected:
  void SetUp() override {
    DrmReader::SetUp();
    tree.write("dev/dri/card1", "");
    tree.write("dev/dri/renderD128", "");
    tree.mkdir("dev/dri/by-path");
  }
  void openNode(const std::string& name) {
    const int fd = ::open(tree.path("dev/dri/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  static int fullWalks(test::OpenLog& opens) { return opens.takeCounts()["100/fd/"]; }
  // The interval of most tests is 250 ms: the backstop is 2.5 s away.
  static void pastInterval() { std::this_thread::sleep_for(std::chrono::milliseconds(270)); }
  void interval(const char* ms) { env["ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS"] = ms; }
};

// An interval passes with nothing opened: with every node watched no process
// is walked again (the backstop is ten intervals away); a directory or node
// that cannot be watched keeps the walk at every interval. The answers are
// the same either way.
TEST_F(WatchedDrmReader, NoWalkWhileNothingOpensANode) {
  struct Case {
    const char* name;
    std::string directory;
    int laterWalks;
  } cases[] = {
      {"every node watched", "dev/dri", 0},
      {"no directory", "dev/none", 1},
      {"a node that cannot be watched", "dev/dangling", 1},
  };
  tree.write("dev/dangling/renderD128", "");
  tree.symlink("dev/dangling/card1", "missing");
  interval("250");
  for (const Case& c : cases) {
    env["ZORVIK_SYSTEM_STATS_DRM_DEVICE_PATH"] = tree.path(c.directory);
    test::OpenLog opens(tree.path("proc"));
    test::ReaderSession reader({"--activity-reader"}, env);
    EXPECT_EQ(engineLines(reader.request("gpus", "gpus")), kFirstClient) << c.name;
    EXPECT_EQ(fullWalks(opens), 1) << c.name;
    pastInterval();
    EXPECT_EQ(engineLines(reader.request("gpus", "gpus")), kFirstClient) << c.name;
    EXPECT_EQ(fullWalks(opens), c.laterWalks) << c.name;
    EXPECT_EQ(reader.finish().status, 0);
  }
}

// No walk is due for the rest of the run, so only the open finds the client,
// whether a new process opened the node or one that was already there.
TEST_F(WatchedDrmReader, ClientThatOpensANodeShowsAtTheNextSnapshot) {
  struct Case {
    const char* name;
    const char* pid;
    const char* fd;
    const char* node;
  } cases[] = {
      {"new process", "200", "5", "renderD128"},
      {"process already there", "100", "6", "card1"},
  };
  interval("18446744073709551615");
  for (const Case& c : cases) {
    test::ReaderSession reader({"--activity-reader"}, env);
    EXPECT_EQ(engineLines(reader.request("gpus", "gpus")), kFirstClient) << c.name;
    addClient(c.pid, "2", "20", c.fd);
    EXPECT_EQ(engineLines(reader.request("gpus", "gpus")), kFirstClient) << c.name;
    openNode(c.node);
    EXPECT_EQ(engineLines(reader.request("gpus", "gpus")), kBothClients) << c.name;
    EXPECT_EQ(reader.finish().status, 0);
    tree.remove(std::string("proc/") + c.pid + "/fd/" + c.fd);
  }
}

// A child inherits its parent's descriptor without opening the node: the
// next due walk reads the descriptors of the processes that are new since
// the last walk, and only theirs.
TEST_F(WatchedDrmReader, NewProcessWithAnInheritedDescriptorIsFoundAtTheNextDueWalk) {
  interval("250");
  test::OpenLog opens(tree.path("proc"));
  test::ReaderSession reader({"--activity-reader"}, env);
  EXPECT_EQ(engineLines(reader.request("gpus", "gpus")), kFirstClient);
  fullWalks(opens);
  addClient("200", "2", "20");
  pastInterval();
  EXPECT_EQ(engineLines(reader.request("gpus", "gpus")), kBothClients);
  EXPECT_EQ(fullWalks(opens), 0);
  EXPECT_EQ(reader.finish().status, 0);
}

// The kernel's last process ID (in loadavg) tells whether any process was
// created since the last look: while it stands still the proc root is not
// even listed.
TEST_F(WatchedDrmReader, ProcRootIsListedOnlyOnceTheKernelHasCreatedAProcess) {
  tree.write("proc/loadavg", "0.00 0.00 0.00 1/90 150\n");
  interval("250");
  test::OpenLog opens(tree.root());
  test::ReaderSession reader({"--activity-reader"}, env);
  EXPECT_EQ(engineLines(reader.request("gpus", "gpus")), kFirstClient);
  opens.take();
  addClient("200", "2", "20");
  pastInterval();
  EXPECT_EQ(engineLines(reader.request("gpus", "gpus")), kFirstClient);
  EXPECT_EQ(opens.takeCounts()["proc/"], 0);
  tree.write("proc/loadavg", "0.00 0.00 0.00 1/91 200\n");
  pastInterval();
  EXPECT_EQ(engineLines(reader.request("gpus", "gpus")), kBothClients);
  EXPECT_EQ(reader.finish().status, 0);
}

// A descriptor passed over a socket comes with no open and no new process:
// the backstop walk of all processes, ten intervals on, finds it.
TEST_F(WatchedDrmReader, BackstopFindsADescriptorThatCameWithoutAnOpen) {
  interval("20");
  test::ReaderSession reader({"--activity-reader"}, env);
  EXPECT_EQ(engineLines(reader.request("gpus", "gpus")), kFirstClient);
  addClient("100", "2", "20", "6");
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(engineLines(reader.request("gpus", "gpus")), kBothClients);
  EXPECT_EQ(reader.finish().status, 0);
}

}  // namespace
}  // namespace vantrel
