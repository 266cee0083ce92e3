// SPDX-License-Identifier: MIT
// A reader holds each interface's operstate file and each disk's stat file,
// which the kernel ties to the device, not to its name: after two devices
// swap names the reader must report each name's own device, as a one-shot run
// does. Done with real interfaces in a network namespace of its own, with
// sysfs mounted again so that it shows that namespace's interfaces, and with
// a fixture tree held as the kernel's would be.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "resources/resources_collector.h"
#include "support/harness.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// The state of the network records of va0 and vc0 in an answer.
std::map<std::string, std::string> interfaceStates(const std::string& answer) {
  std::map<std::string, std::string> states;
  for (const std::string& line : lines(answer)) {
    const std::vector<std::string> f = fields(line);
    if (f.size() == 7 && f[0] == "network" && (f[1] == "va0" || f[1] == "vc0")) states[f[1]] = f[4];
  }
  return states;
}

std::string describe(const std::map<std::string, std::string>& states) {
  std::string text;
  for (const auto& [name, state] : states) text += name + " " + state + "; ";
  return text;
}

// Waits, a bounded while, for the kernel to show an interface's state.
bool awaitState(const std::string& name, const std::string& state) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream file("/sys/class/net/" + name + "/operstate");
    std::string shown;
    if (std::getline(file, shown) && shown == state) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string oneShotStates() {
  ChildProcess run(ChildOptions{{"--activity-resources"}, {}, "", "", PipeSignal::Default});
  if (run.wait(10s) != std::optional<int>(0)) return "the one-shot run failed";
  return describe(interfaceStates(run.out()));
}

// Runs in the new namespaces. Returns what went wrong, or "skip: why".
std::string swapNamesInNewNamespace() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return "skip: cannot mount sysfs for the namespace";
  // Two pairs of virtual Ethernet devices: va0 up (its peer too), vc0 down.
  if (std::system("ip link add va0 type veth peer name vb0 && "
                  "ip link add vc0 type veth peer name vd0 && "
                  "ip link set vb0 up && ip link set vd0 up && ip link set va0 up") != 0)
    return "skip: no virtual Ethernet devices here (ip link add failed)";
  if (!awaitState("va0", "up") || !awaitState("vc0", "down")) return "va0 never came up";
  ChildProcess reader(ChildOptions{{"--activity-reader"}, {}, "", "", PipeSignal::Default});
  auto readerStates = [&]() -> std::string {
    if (!reader.send("resources\n")) return "the reader is gone";
    std::optional<std::string> answer = reader.readAnswer("resources", 10s);
    return answer ? describe(interfaceStates(*answer)) : "no answer";
  };
  std::string problems;
  const std::string before = "va0 up; vc0 down; ";
  if (const std::string got = readerStates(); got != before) problems += "before: " + got + "\n";
  // The names swap; the device now named vc0 goes up again.
  if (std::system("ip link set va0 down && ip link set va0 name tmp0 && "
                  "ip link set vc0 name va0 && ip link set tmp0 name vc0 && "
                  "ip link set vc0 up") != 0)
    return "the interfaces could not be renamed";
  if (!awaitState("vc0", "up") || !awaitState("va0", "down")) return "vc0 never came up";
  const std::string after = "va0 down; vc0 up; ";
  if (const std::string got = oneShotStates(); got != after)
    problems += "one-shot after the swap: " + got + "\n";
  for (const char* request : {"first", "second"}) {
    if (const std::string got = readerStates(); got != after)
      problems += std::string("reader after the swap, ") + request + " request: " + got + "\n";
  }
  reader.closeInput();
  if (reader.wait(10s) != std::optional<int>(0)) problems += "the reader did not end well\n";
  return problems;
}

TEST(HeldDeviceFiles, InterfacesThatSwapNamesInANewNetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and its interfaces";
  const std::string result = inChildProcess([] {
    return ::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ? "skip: no new network namespace here"
                                                      : swapNamesInNewNamespace();
  });
  if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result.substr(6);
  EXPECT_EQ(result, "");
}

// The network and disk records of a snapshot.
std::string deviceRecords(ResourcesCollector& collector) {
  std::ostringstream out;
  collector.writeSnapshot(out);
  std::string records;
  for (const std::string& line : lines(out.str())) {
    if (line.rfind("network\t", 0) == 0 || line.rfind("disk\t", 0) == 0) records += line + "\n";
  }
  return records;
}

TEST(HeldDeviceFiles, DevicesThatSwapNamesInAHeldTree) {
  // eth0 has a hardware device and is up, wl0 has none and is down; sda and
  // sdb are two disks. Held as the kernel's files are, then each pair swaps
  // names: every record must name the device that has the name now, with
  // what that device fixes (its device number, whether hardware backs it).
  FixtureTree tree;
  tree.apply(R"(
    proc/net/dev: h1\nh2\n  eth0: 10 0 0 0 0 0 0 0 20 0 0 0 0 0 0 0\n   wl0: 30 0 0 0 0 0 0 0 40 0 0 0 0 0 0 0\n
    sys/class/net/eth0/operstate: up\n
    sys/class/net/eth0/device/uevent: DRIVER=e1000e\n
    sys/class/net/wl0/operstate: down\n
    sys/class/block/sda/device/uevent: DEVTYPE=disk\n
    sys/class/block/sda/dev: 8:0\n
    sys/class/block/sda/stat: 1 2 300 4 5 6 700\n
    sys/class/block/sdb/device/uevent: DEVTYPE=disk\n
    sys/class/block/sdb/dev: 8:16\n
    sys/class/block/sdb/stat: 1 2 11 4 5 6 22\n
  )");
  SourcePaths paths;
  paths.procRoot = tree.path("proc");
  paths.sysRoot = tree.path("sys");
  paths.udevDataPath = tree.path("udev");
  DescriptorBudget budget;
  ResourcesCollector held(paths);
  held.holdKernelFiles({HeldRoot(true, budget), HeldRoot(true, budget)});
  const std::string before =
      "network\teth0\t10\t20\tup\t0\t1\n"
      "network\twl0\t30\t40\tdown\t0\t0\n"
      "disk\t8:0\tsda\t300\t700\n"
      "disk\t8:16\tsdb\t11\t22\n";
  EXPECT_EQ(deviceRecords(held), before);
  EXPECT_EQ(deviceRecords(held), before);
  EXPECT_EQ(budget.held(), 5u);  // net/dev, two operstate files, two stat files
  ASSERT_TRUE(swapNames(tree, "sys/class/net/eth0", "sys/class/net/wl0"));
  ASSERT_TRUE(swapNames(tree, "sys/class/block/sda", "sys/class/block/sdb"));
  const std::string after =
      "network\teth0\t10\t20\tdown\t0\t0\n"
      "network\twl0\t30\t40\tup\t0\t1\n"
      "disk\t8:16\tsda\t11\t22\n"
      "disk\t8:0\tsdb\t300\t700\n";
  ResourcesCollector oneShot(paths);
  EXPECT_EQ(deviceRecords(oneShot), after);
  EXPECT_EQ(deviceRecords(held), after);
  EXPECT_EQ(deviceRecords(held), after);
}

}  // namespace
}  // namespace vantrel::test
