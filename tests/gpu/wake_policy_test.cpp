// SPDX-License-Identifier: MIT
#include "gpu/wake_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "gpu/drm_clients.h"
#include "gpu_fixtures.h"
#include "support/harness.h"

namespace vantrel {
namespace {

using test::FixtureTree;

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

const char* name(GpuWake state) {
  switch (state) {
    case GpuWake::Asleep:
      return "asleep";
    case GpuWake::Idle:
      return "idle";
    case GpuWake::Awake:
      return "awake";
    case GpuWake::On:
      return "on";
  }
  return "?";
}

// An AMD card at 0000:03:00.0 with one connector, as discovery records it.
class WakePolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.apply(test::amdDiscrete());
    tree.mkdir("proc");
    GpuRecord& gpu = gpus.emplace_back();
    gpu.pciAddress = "0000:03:00.0";
    gpu.vendorId = "1002";
    gpu.cardPath = tree.path("sys/class/drm/card1");
    gpu.devicePath = gpu.cardPath + "/device";
  }
  void power(const std::string& status, const std::string& control, const std::string& connector) {
    tree.write(dir + "/power/runtime_status", status + "\n");
    tree.write(dir + "/power/control", control + "\n");
    tree.write(dir + "/drm/card1/card1-DP-1/status", connector + "\n");
  }
  // A snapshot whose clients' usage gives digest: decided, then noted.
  void snapshot(GpuWakePolicy& policy, DrmClientTracker& clients, const std::string& clientId) {
    policy.decide(gpus, {}, false, clients);
    std::vector<UsageDigest> digests(gpus.size());
    DrmClientSample sample;
    sample.clientId = clientId;
    digests[0].addClient(sample);
    policy.noteUsage(digests);
  }

  FixtureTree tree;
  std::vector<GpuRecord> gpus;
  const std::string dir = test::gpuDevicePath("0000:03:00.0");
};

// Asleep, idle, awake or on from the power attributes and the usage of the
// last two snapshots; only awake and on GPUs may be read.
TEST_F(WakePolicy, StateFromThePowerAttributesAndTheUsageHistory) {
  struct Case {
    const char* name;
    const char* status;
    const char* control;
    const char* connector;
    std::vector<const char*> usage;  // client IDs of the snapshots before
    GpuWake state;
  } cases[] = {
      {"powered down", "suspended", "auto", "disconnected", {"1", "1"}, GpuWake::Asleep},
      {"no history yet", "active", "auto", "disconnected", {}, GpuWake::Awake},
      {"one snapshot of history", "active", "auto", "disconnected", {"1"}, GpuWake::Awake},
      {"nothing moved", "active", "auto", "disconnected", {"1", "1"}, GpuWake::Idle},
      {"something moved", "active", "auto", "disconnected", {"1", "2"}, GpuWake::Awake},
      {"power control on", "active", "on", "disconnected", {"1", "1"}, GpuWake::On},
      {"drives a display", "active", "auto", "connected", {"1", "1"}, GpuWake::On},
  };
  for (const Case& c : cases) {
    power(c.status, c.control, c.connector);
    DrmClientTracker clients(tree.path("proc"), kNever);
    GpuWakePolicy policy(tree.path("sys"));
    for (const char* clientId : c.usage) snapshot(policy, clients, clientId);
    policy.decide(gpus, {}, false, clients);
    EXPECT_STREQ(name(policy.state(0)), name(c.state)) << c.name;
    const bool read = c.state == GpuWake::Awake || c.state == GpuWake::On;
    EXPECT_EQ(policy.mayRead(0), read) << c.name;
    EXPECT_FALSE(policy.libraryNeeded()) << c.name;
  }
}

// A device path below sys, by whatever link it is reached (a hwmon's parent
// device), follows the rule of the GPU whose device it is; any other device
// may be read.
TEST_F(WakePolicy, DeviceOfAGpuFollowsThatGpu) {
  tree.symlink("sys/class/hwmon/hwmon4/device",
               "../../../devices/pci0000:00/0000:00:01.0/0000:03:00.0");
  tree.mkdir("sys/devices/platform/coretemp.0");
  const std::string hwmon = tree.path("sys/class/hwmon/hwmon4/device");
  power("active", "auto", "disconnected");
  DrmClientTracker clients(tree.path("proc"), kNever);
  GpuWakePolicy policy(tree.path("sys"));
  policy.decide(gpus, {}, false, clients);
  EXPECT_TRUE(policy.mayReadDevice(hwmon));
  snapshot(policy, clients, "1");
  snapshot(policy, clients, "1");
  policy.decide(gpus, {}, false, clients);
  EXPECT_FALSE(policy.mayReadDevice(hwmon));  // idle
  EXPECT_FALSE(policy.mayReadDevice(tree.path(dir)));
  EXPECT_TRUE(policy.mayReadDevice(tree.path("sys/devices/platform/coretemp.0")));
  EXPECT_TRUE(policy.mayReadDevice(tree.path("sys/nowhere")));
}

// Without a gpus snapshot to read the clients, the policy reads them itself
// to keep the history: the engines standing still make the GPU idle, and
// their next move makes it awake again.
TEST_F(WakePolicy, GathersTheClientHistoryItself) {
  power("active", "auto", "disconnected");
  tree.symlink("proc/100/fd/5", "/dev/dri/renderD128");
  auto setEngine = [&](const char* nanoseconds) {
    tree.write("proc/100/fdinfo/5", std::string("drm-client-id:\t100\ndrm-pdev:\t0000:03:00.0\n"
                                                "drm-engine-gfx:\t") +
                                        nanoseconds + " ns\n");
  };
  setEngine("10");
  DrmClientTracker clients(tree.path("proc"), kNever);
  GpuWakePolicy policy(tree.path("sys"));
  auto gather = [&] {
    policy.decide(gpus, {}, false, clients);
    const GpuWake state = policy.state(0);
    policy.gatherClientHistory(gpus, clients);
    return std::string(name(state));
  };
  EXPECT_EQ(gather(), "awake");
  EXPECT_EQ(gather(), "awake");
  EXPECT_EQ(gather(), "idle");
  setEngine("25");
  EXPECT_EQ(gather(), "idle");  // the move shows in this snapshot's usage
  EXPECT_EQ(gather(), "awake");
}

// Two NVIDIA GPUs, one that cannot power down and one that can, in either
// order: whether a process holds an NVIDIA node is looked for at every due
// walk, even with the DRM nodes watched and none of them opened, so the one
// that can power down is awake while the node is held and idle after.
TEST(WakePolicyNvidia, NodeUseIsLookedForAtEveryDueWalkWhateverTheOrder) {
  for (bool onFirst : {true, false}) {
    FixtureTree tree;
    tree.write("dev/dri/card0", "");
    tree.symlink("proc/777/fd/1", "/dev/null");
    std::vector<GpuRecord> gpus(2);
    for (std::size_t i = 0; i < gpus.size(); ++i) {
      const bool on = (i == 0) == onFirst;
      gpus[i].pciAddress = on ? "0000:01:00.0" : "0000:02:00.0";
      gpus[i].vendorId = "10de";
      const std::string device = "sys/bus/pci/devices/" + gpus[i].pciAddress;
      tree.write(device + "/power/runtime_status", "active\n");
      tree.write(device + "/power/control", on ? "on\n" : "auto\n");
    }
    const std::size_t canSleep = onFirst ? 1 : 0;
    DrmClientTracker clients(tree.path("proc"), 1);
    clients.watchDeviceNodes(tree.path("dev/dri"));
    GpuWakePolicy policy(tree.path("sys"));
    auto snapshot = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the next walk is due
      policy.decide(gpus, {}, true, clients);
      const std::string state = name(policy.state(canSleep));
      EXPECT_TRUE(policy.libraryNeeded());
      policy.noteUsage(std::vector<UsageDigest>(gpus.size()));
      return state;
    };
    snapshot();
    snapshot();
    EXPECT_EQ(snapshot(), "idle") << onFirst;
    tree.symlink("proc/777/fd/3", "/dev/nvidia0");
    EXPECT_EQ(snapshot(), "awake") << onFirst;
    tree.remove("proc/777/fd/3");
    EXPECT_EQ(snapshot(), "idle") << onFirst;
  }
}

}  // namespace
}  // namespace vantrel
