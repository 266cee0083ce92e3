// SPDX-License-Identifier: MIT
// GPUs that power down are left alone: the power attributes, and whole
// snapshots of machines whose GPUs sleep, idle or drive a display, with the
// files the program opens taken from the kernel's open events and the NVIDIA
// library's calls from the fake library's log.

#include "gpu/gpu_power.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "gpu/drm_nodes.h"
#include "gpu_fixtures.h"
#include "open_log.h"
#include "support/harness.h"
#include "util/files.h"

namespace vantrel {
namespace {

using test::FixtureTree;

TEST(GpuPowerState, SuspendedStatusesAndConnectorEntries) {
  for (const char* status : {"suspended", "suspending", " suspended\n"})
    EXPECT_TRUE(isSuspendedStatus(status)) << status;
  for (const char* status : {"active", "resuming", "error", "unsupported", "", "Suspended"})
    EXPECT_FALSE(isSuspendedStatus(status)) << status;
  for (const char* name : {"card0-DP-1", "card1-HDMI-A-1", "card0-eDP-1"})
    EXPECT_TRUE(isConnectorEntry(name)) << name;
  for (const char* name : {"card0", "device", "power", "renderD128", "dev", "xcard0-DP-1"})
    EXPECT_FALSE(isConnectorEntry(name)) << name;
  EXPECT_EQ(pciDeviceDirectory("/sys", "0000:0a:00.0"), "/sys/bus/pci/devices/0000:0a:00.0");
  for (const char* address : {"", ".", "..", "../../etc", "a/b"})
    EXPECT_EQ(pciDeviceDirectory("/sys", address), "") << address;
}

TEST(GpuPowerState, CanSleepOnlyWithPowerManagementOnAndNoDisplay) {
  struct Case {
    const char* name;
    const char* files;
    bool canSleep;
  } cases[] = {
      {"auto, no connectors", "dev/power/control: auto\\n\n", true},
      {"auto, displays unplugged",
       "dev/power/control: auto\\n\ncard/card0-DP-1/status: disconnected\\n\n"
       "card/card0-HDMI-A-1/status: unknown\\n\ncard/card0-eDP-1/\n",
       true},
      {"a display connected",
       "dev/power/control: auto\\n\ncard/card0-DP-1/status: disconnected\\n\n"
       "card/card0-HDMI-A-1/status: connected\\n\n",
       false},
      {"power management off", "dev/power/control: on\\n\n", false},
      {"no control file", "dev/power/runtime_status: active\\n\n", false},
      {"a status file outside a connector",
       "dev/power/control: auto\\n\ncard/status: connected\\n\n", true},
  };
  for (const Case& c : cases) {
    FixtureTree tree;
    tree.apply(c.files);
    tree.mkdir("card");
    EXPECT_EQ(readCanSleep(tree.path("dev"), tree.path("card")), c.canSleep) << c.name;
  }
  FixtureTree tree;
  tree.apply("dev/power/control: auto\\n\n");
  EXPECT_TRUE(readCanSleep(tree.path("dev"), ""));  // no card: nothing to drive a display
  EXPECT_FALSE(readCanSleep("", ""));
  EXPECT_FALSE(readAsleep(""));
}

const std::string kHead = "schema\tactivity-gpus\t1\nsample\t5.00\n";
const std::string kAmdDir = test::gpuDevicePath("0000:03:00.0");
const std::string kAmdRead =
    "gpu\t0000:03:00.0\tAMD\tamdgpu\tAMD Radeon RX 6800 "
    "XT\t37\t1073741824\t8589934592\tvram\t1850\n";
const std::string kAmdUnread =
    "gpu\t0000:03:00.0\tAMD\tamdgpu\tAMD Radeon RX 6800 XT\t-1\t-1\t-1\tunknown\t-1\n";

// The gpu records of an answer.
std::string gpuLines(const std::string& answer) {
  std::string gpus;
  for (const std::string& line : test::lines(answer)) {
    if (line.rfind("gpu\t", 0) == 0) gpus += line + "\n";
  }
  return gpus;
}

class SleepingGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.apply("proc/uptime: 5.00 1.00\\n\n");
    env = test::fixtureEnvironment(tree);
  }
  void power(const std::string& deviceDir, const std::string& status, const std::string& control) {
    tree.write(deviceDir + "/power/runtime_status", status + "\n");
    tree.write(deviceDir + "/power/control", control + "\n");
  }
  void addClient(const std::string& pid, const std::string& nanoseconds) {
    tree.symlink("proc/" + pid + "/fd/5", "/dev/dri/renderD128");
    setClient(pid, nanoseconds);
  }
  void setClient(const std::string& pid, const std::string& nanoseconds) {
    tree.write("proc/" + pid + "/fdinfo/5", "drm-client-id:\t" + pid +
                                                "\ndrm-pdev:\t0000:03:00.0\ndrm-engine-gfx:\t" +
                                                nanoseconds + " ns\n");
  }

  FixtureTree tree;
  std::map<std::string, std::string> env;
};

// A sleeping GPU keeps its record, with every reading unknown, and none of
// its driver's files is opened: only what discovery reads and its status.
TEST_F(SleepingGpu, SleepingGpuHasNoVendorFileOpened) {
  struct Case {
    const char* name;
    std::string machine;
    std::string deviceDir;
    std::string record;
  } cases[] = {
      {"AMD", test::amdDiscrete(), kAmdDir, kAmdUnread},
      {"Intel, clocks in the card directory", test::intelTwoGts(),
       test::gpuDevicePath("0000:00:02.0"),
       "gpu\t0000:00:02.0\tIntel\ti915\tIntel Iris Xe\t-1\t-1\t-1\tunknown\t-1\n"},
  };
  for (const Case& c : cases) {
    for (const char* status : {"suspended", "suspending"}) {
      FixtureTree machine;
      machine.apply("proc/uptime: 5.00 1.00\\n\n");
      machine.apply(c.machine);
      machine.write(c.deviceDir + "/power/runtime_status", std::string(status) + "\n");
      machine.write(c.deviceDir + "/power/control", "auto\n");
      machine.write(c.deviceDir + "/devfreq/gpu/cur_freq", "600000000\n");
      test::OpenLog opens(machine.path(c.deviceDir));
      EXPECT_EQ(test::run("--activity-gpus", test::fixtureEnvironment(machine)).out,
                kHead + c.record)
          << c.name << " " << status;
      EXPECT_EQ(opens.take(),
                (std::set<std::string>{"power/runtime_status", "product_name", "vendor"}))
          << c.name << " " << status;
    }
  }
}

// Any other status, or none, is an awake GPU: read as before.
TEST_F(SleepingGpu, AwakeGpuIsReadAsBefore) {
  tree.apply(test::amdDiscrete());
  for (const char* status :
       std::initializer_list<const char*>{"active\n", "resuming\n", "", nullptr}) {
    if (status) tree.write(kAmdDir + "/power/runtime_status", status);
    test::OpenLog opens(tree.path(kAmdDir));
    EXPECT_EQ(test::run("--activity-gpus", env).out, kHead + kAmdRead)
        << (status ? status : "none");
    EXPECT_EQ(opens.take().count("gpu_busy_percent"), 1u);
  }
}

// A reader stops reading a GPU that can sleep once its clients' engines
// stood still over two snapshots, and reads it again once they move.
TEST_F(SleepingGpu, IdleGpuIsLeftAloneUntilItsEnginesMove) {
  tree.apply(test::amdDiscrete());
  power(kAmdDir, "active", "auto");
  tree.write(kAmdDir + "/drm/card1/card1-DP-1/status", "disconnected\n");
  addClient("100", "10");
  env["ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS"] = "18446744073709551615";
  test::ReaderSession reader({"--activity-reader"}, env);
  test::OpenLog opens(tree.path(kAmdDir));
  auto request = [&] { return gpuLines(reader.request("gpus", "gpus")); };

  EXPECT_EQ(request(), kAmdRead);  // no history yet
  EXPECT_EQ(request(), kAmdRead);
  opens.take();
  EXPECT_EQ(request(), kAmdUnread);  // nothing moved between the first two
  // Only the power attributes and the card's connectors, which wake nothing.
  EXPECT_EQ(opens.take(), (std::set<std::string>{"drm/card1/", "drm/card1/card1-DP-1/status",
                                                 "power/control", "power/runtime_status"}));

  setClient("100", "25");
  EXPECT_EQ(request(), kAmdUnread);  // the move shows in this snapshot's usage
  EXPECT_EQ(request(), kAmdRead);
  EXPECT_EQ(request(), kAmdUnread);
  EXPECT_EQ(reader.finish().status, 0);
}

// A client that opens an idle GPU counts as a move even before its engines run.
TEST_F(SleepingGpu, NewClientOnAnIdleGpuHasItReadAgain) {
  tree.apply(test::amdDiscrete());
  power(kAmdDir, "active", "auto");
  env["ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS"] = "1";
  test::ReaderSession reader({"--activity-reader"}, env);
  auto request = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the next walk is due
    return gpuLines(reader.request("gpus", "gpus"));
  };
  EXPECT_EQ(request(), kAmdRead);
  EXPECT_EQ(request(), kAmdRead);
  EXPECT_EQ(request(), kAmdUnread);  // no client at all
  addClient("200", "0");
  EXPECT_EQ(request(), kAmdUnread);
  EXPECT_EQ(request(), kAmdRead);
  EXPECT_EQ(request(), kAmdUnread);
  EXPECT_EQ(reader.finish().status, 0);
}

// A GPU that drives a display, or whose power management is off, stays
// awake whatever the program does: it is read at every snapshot.
TEST_F(SleepingGpu, GpuThatCannotSleepIsAlwaysRead) {
  struct Case {
    const char* name;
    const char* control;
    const char* connector;
  } cases[] = {
      {"display connected", "auto", "connected"},
      {"power management off", "on", "disconnected"},
  };
  for (const Case& c : cases) {
    FixtureTree machine;
    machine.apply("proc/uptime: 5.00 1.00\\n\n");
    machine.apply(test::amdDiscrete());
    machine.write(kAmdDir + "/power/runtime_status", "active\n");
    machine.write(kAmdDir + "/power/control", std::string(c.control) + "\n");
    machine.write(kAmdDir + "/drm/card1/card1-DP-1/status", std::string(c.connector) + "\n");
    test::ReaderSession reader({"--activity-reader"}, test::fixtureEnvironment(machine));
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(gpuLines(reader.request("gpus", "gpus")), kAmdRead) << c.name << " " << i;
    EXPECT_EQ(reader.finish().status, 0);
  }
}

// A Mali of the system-on-chip, whose clients have no PCI device: the same
// rules with the platform device's power attributes.
class SleepingMali : public SleepingGpu {
 protected:
  void SetUp() override {
    SleepingGpu::SetUp();
    tree.apply(test::armPlatformGpu());
    tree.symlink("proc/100/fd/5", "/dev/dri/renderD128");
    setMaliClient("10");
  }
  void setMaliClient(const std::string& nanoseconds) {
    tree.write("proc/100/fdinfo/5",
               "drm-driver:\tpanfrost\ndrm-client-id:\t14\n"
               "drm-engine-fragment:\t" +
                   nanoseconds + " ns\ndrm-cycles-fragment:\t4\n");
  }
  std::string engine(const std::string& nanoseconds) {
    return "engine\tcard0\t14\tfragment\t" + nanoseconds + "\t-1\t1\ttime\n";
  }

  const std::string dir = test::platformDevicePath("soc/fb000000.gpu");
  const std::string read =
      "gpu\tcard0\tArm\tpanfrost\trockchip,rk3568-mali\t-1\t-1\t-1\tunknown\t600\n";
  const std::string unread =
      "gpu\tcard0\tArm\tpanfrost\trockchip,rk3568-mali\t-1\t-1\t-1\tunknown\t-1\n";
};

// Asleep, its clock is not read; its client's engines still are.
TEST_F(SleepingMali, SleepingMaliKeepsItsClients) {
  power(dir, "suspended", "auto");
  test::OpenLog opens(tree.path(dir));
  EXPECT_EQ(test::run("--activity-gpus", env).out, kHead + unread + engine("10"));
  EXPECT_EQ(opens.take(), (std::set<std::string>{"power/runtime_status"}));
  power(dir, "active", "auto");
  EXPECT_EQ(test::run("--activity-gpus", env).out, kHead + read + engine("10"));
}

TEST_F(SleepingMali, IdleMaliIsLeftAloneUntilItsEnginesMove) {
  power(dir, "active", "auto");
  env["ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS"] = "18446744073709551615";
  test::ReaderSession reader({"--activity-reader"}, env);
  auto request = [&] { return gpuLines(reader.request("gpus", "gpus")); };
  EXPECT_EQ(request(), read);
  EXPECT_EQ(request(), read);
  EXPECT_EQ(request(), unread);
  setMaliClient("25");
  EXPECT_EQ(request(), unread);
  EXPECT_EQ(request(), read);
  EXPECT_EQ(reader.finish().status, 0);
}

// An NVIDIA card at 0000:01:00.0 and a second NVIDIA GPU, 0000:0a:00.0, that
// only the driver and the library know; the fake library logs every call.
class SleepingNvidia : public SleepingGpu {
 protected:
  void SetUp() override {
    SleepingGpu::SetUp();
    tree.apply(test::nvidiaCard());
    tree.apply("proc/driver/nvidia/gpus/0000:01:00.0/\nproc/driver/nvidia/gpus/0000:0a:00.0/\n");
    env["LD_LIBRARY_PATH"] = FAKE_NVML_FULL_DIR;
    env["FAKE_NVML_LOG"] = tree.path("log");
    env["FAKE_NVML_LOG_QUERIES"] = "1";
    env["ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS"] = "1";
  }
  // Since the last call.
  std::string newLog() {
    std::string all = readFile(tree.path("log")).value_or("");
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }
  std::string request(test::ReaderSession& reader) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the next walk is due
    return gpuLines(reader.request("gpus", "gpus"));
  }

  const std::string first = test::gpuDevicePath("0000:01:00.0");
  const std::string second = "sys/bus/pci/devices/0000:0a:00.0";
  std::size_t seen_ = 0;
};

const std::string kCardUnread =
    "gpu\t0000:01:00.0\tNVIDIA\tnvidia\tfrom sysfs\t-1\t-1\t-1\tunknown\t-1\n";
const std::string kCardRead =
    "gpu\t0000:01:00.0\tNVIDIA\tnvidia\tFake GPU 0\t37\t1073741824\t8589934592\tvram\t1500\n";
const std::string kSecondAsleep =
    "gpu\t0000:0a:00.0\tNVIDIA\tnvidia\tNVIDIA GPU\t-1\t-1\t-1\tunknown\t-1\n";
// A query of the first device, and of the second, asleep, which is asked
// for its bus ID only.
const std::string kQueries =
    "count\nhandle 0\npci 0\nname 0\nutilization 0\nmemory 0\nclock 0\nhandle 1\npci 1\n";

TEST_F(SleepingNvidia, SleepingGpusWithoutUsersCauseNoLoad) {
  power(first, "suspended", "auto");
  power(second, "suspended", "auto");
  EXPECT_EQ(gpuLines(test::run("--activity-gpus", env).out), kCardUnread);
  EXPECT_EQ(newLog(), "");
}

// A process opening the GPU's device node loads the library; once it has
// closed it, the snapshot that sees so releases the library at its end, and a
// later user loads it again.
TEST_F(SleepingNvidia, LibraryIsHeldOnlyWhileTheGpuIsInUse) {
  power(first, "active", "auto");
  power(second, "suspended", "auto");
  test::ReaderSession reader({"--activity-reader"}, env);
  EXPECT_EQ(request(reader), kCardUnread);
  EXPECT_EQ(newLog(), "");

  tree.symlink("proc/777/fd/3", "/dev/nvidia0");
  tree.symlink("proc/778/fd/3", "/dev/nvidiactl");  // not a GPU's node
  EXPECT_EQ(request(reader), kCardRead + kSecondAsleep);
  EXPECT_EQ(newLog(), "load\ninit\n" + kQueries);
  EXPECT_EQ(request(reader), kCardRead + kSecondAsleep);
  EXPECT_EQ(newLog(), kQueries);

  tree.remove("proc/777");
  const std::string released =
      "gpu\t0000:01:00.0\tNVIDIA\tnvidia\tFake GPU 0\t-1\t-1\t-1\tunknown\t-1\n" + kSecondAsleep;
  EXPECT_EQ(request(reader), released);
  EXPECT_EQ(newLog(), "shutdown\nunload\n");
  EXPECT_EQ(request(reader), released);
  EXPECT_EQ(newLog(), "");

  tree.symlink("proc/779/fd/9", "/dev/nvidia0");
  EXPECT_EQ(request(reader), kCardRead + kSecondAsleep);
  EXPECT_EQ(newLog(), "load\ninit\n" + kQueries);
  EXPECT_EQ(reader.finish().status, 0);
  EXPECT_EQ(newLog(), "shutdown\nunload\n");
}

// NVIDIA's device nodes are watched for opens too: a process already there
// that opens one is found at the next snapshot. Where they cannot be watched
// (their directory is missing), it is found at the next due walk.
TEST_F(SleepingNvidia, UseByAProcessAlreadyThereIsFoundWithTheNodesWatched) {
  power(first, "active", "auto");
  power(second, "suspended", "auto");
  tree.write("dev/dri/card0", "");
  tree.write("dev/dri/renderD128", "");
  tree.write("dev/nvidia0", "");
  tree.symlink("proc/777/fd/1", "/dev/null");
  env["ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS"] = "100";  // the backstop is a second away
  {
    test::ReaderSession reader({"--activity-reader"}, env);
    EXPECT_EQ(request(reader), kCardUnread);
    tree.symlink("proc/777/fd/3", "/dev/nvidia0");
    { std::ifstream opened(tree.path("dev/nvidia0")); }
    EXPECT_EQ(gpuLines(reader.request("gpus", "gpus")), kCardRead + kSecondAsleep);
    // Closed again, long before the next walk of all processes: the library
    // is let go at once, as the descriptor's link shows.
    tree.remove("proc/777/fd/3");
    const std::string released =
        "gpu\t0000:01:00.0\tNVIDIA\tnvidia\tFake GPU 0\t-1\t-1\t-1\tunknown\t-1\n" +
        kSecondAsleep;
    EXPECT_EQ(gpuLines(reader.request("gpus", "gpus")), released);
    EXPECT_EQ(reader.finish().status, 0);
  }
  env["ZORVIK_SYSTEM_STATS_NVIDIA_DEVICE_PATH"] = tree.path("no-such-dev");
  test::ReaderSession reader({"--activity-reader"}, env);
  EXPECT_EQ(request(reader), kCardUnread);
  tree.symlink("proc/777/fd/3", "/dev/nvidia0");
  std::this_thread::sleep_for(std::chrono::milliseconds(110));
  EXPECT_EQ(request(reader), kCardRead + kSecondAsleep);
  EXPECT_EQ(reader.finish().status, 0);
}

// A library that fails to initialise is not loaded again for a later user.
TEST_F(SleepingNvidia, FailedInitialisationIsNotRetried) {
  power(first, "active", "auto");
  power(second, "suspended", "auto");
  env["FAKE_NVML_MODE"] = "init-fails";
  tree.symlink("proc/777/fd/3", "/dev/nvidia0");
  test::ReaderSession reader({"--activity-reader"}, env);
  EXPECT_EQ(request(reader), kCardUnread);
  tree.remove("proc/777");
  EXPECT_EQ(request(reader), kCardUnread);
  tree.symlink("proc/779/fd/9", "/dev/nvidia0");
  EXPECT_EQ(request(reader), kCardUnread);
  EXPECT_EQ(reader.finish().status, 0);
  EXPECT_EQ(newLog(), "load\ninit\nunload\n");
}

// A GPU that cannot sleep keeps the library for the whole run, as before;
// the sleeping one beside it is still not queried.
TEST_F(SleepingNvidia, GpuThatCannotSleepKeepsTheLibrary) {
  power(first, "active", "on");
  power(second, "suspended", "auto");
  test::ReaderSession reader({"--activity-reader"}, env);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(request(reader), kCardRead + kSecondAsleep) << i;
  EXPECT_EQ(reader.finish().status, 0);
  EXPECT_EQ(newLog(), "load\ninit\n" + kQueries + kQueries + kQueries + "shutdown\nunload\n");
}

}  // namespace
}  // namespace vantrel
