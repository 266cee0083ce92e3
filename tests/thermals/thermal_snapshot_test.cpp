// SPDX-License-Identifier: MIT
// The thermals snapshot end to end: which hwmon input is reported, and how the
// choice is kept and made again in a long-running reader.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"
#include "thermals/thermal_collector.h"
#include "util/files.h"

namespace vantrel::test {
namespace {

// Runs the program against a made-up proc and sys tree and compares its whole output with the
// expected text. Each test describes hwmon entries in the fixture tree, takes a snapshot and
// expects this head, followed by one temperature record or none. The sample value is the first
// number that SetUp writes to proc/uptime, so the two have to change together. Most tests start a
// new run for each snapshot; the last one keeps a reader session open to see which choice it
// remembers between requests.
const std::string kHead = "schema\tactivity-thermals\t1\nsample\t5321.08\n";

// The reading goes in as the text of the input file, in millidegrees and without conversion: 52000
// in the file is 52000 in the record. The sensor is the name of the class entry and the input
// without its suffix, such as hwmon3/temp1.
std::string temperature(const std::string& sensor, const std::string& chip,
                        const std::string& label, const std::string& reading) {
  return "temperature\t" + sensor + "\t" + chip + "\t" + label + "\t" + reading + "\n";
}

class ThermalSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The doubled backslash leaves a line feed escape for the fixture parser, while the plain one
    // ends a line of the description. The trailing slash makes an empty directory, so hwmon exists
    // without entries until a test adds some.
    tree.apply("proc/uptime: 5321.08 40000.00\\n\nsys/class/hwmon/");
    env = fixtureEnvironment(tree);
  }
  // Each call is a new run, so no choice carries over and a test may change the tree between two
  // calls.
  std::string snapshot() { return run("--activity-thermals", env).out; }

  FixtureTree tree;
  std::map<std::string, std::string> env;
};

// A laptop: an ACPI zone and an NVMe drive, both warmer than the package, and
// coretemp with a package input and hotter core inputs. The class entries are
// links into the device tree, as sysfs has them.
constexpr const char* kIntelLaptop = R"(
  sys/devices/virtual/thermal/thermal_zone0/hwmon0/name: acpitz\n
  sys/devices/virtual/thermal/thermal_zone0/hwmon0/temp1_input: 72000\n
  sys/devices/virtual/thermal/thermal_zone0/hwmon0/temp1_crit: 128000\n
  sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/hwmon1/name: nvme\n
  sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/hwmon1/temp1_input: 78850\n
  sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/hwmon1/temp1_label: Composite\n
  sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/hwmon1/temp2_input: 81850\n
  sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/hwmon1/temp2_label: Sensor 1\n
  sys/devices/platform/coretemp.0/hwmon/hwmon3/name: coretemp\n
  sys/devices/platform/coretemp.0/hwmon/hwmon3/temp1_input: 52000\n
  sys/devices/platform/coretemp.0/hwmon/hwmon3/temp1_label: Package id 0\n
  sys/devices/platform/coretemp.0/hwmon/hwmon3/temp1_max: 100000\n
  sys/devices/platform/coretemp.0/hwmon/hwmon3/temp2_input: 61000\n
  sys/devices/platform/coretemp.0/hwmon/hwmon3/temp2_label: Core 0\n
  sys/devices/platform/coretemp.0/hwmon/hwmon3/temp3_input: 58000\n
  sys/devices/platform/coretemp.0/hwmon/hwmon3/temp3_label: Core 1\n
  sys/class/hwmon/hwmon0 -> ../../devices/virtual/thermal/thermal_zone0/hwmon0
  sys/class/hwmon/hwmon1 -> ../../devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/hwmon1
  sys/class/hwmon/hwmon3 -> ../../devices/platform/coretemp.0/hwmon/hwmon3
)";

// A desktop: k10temp with Tctl and a hotter die sensor, a board chip whose
// CPU input is hotter still, and a GPU.
constexpr const char* kAmdDesktop = R"(
  sys/class/hwmon/hwmon0/name: amdgpu\n
  sys/class/hwmon/hwmon0/temp1_input: 90000\n
  sys/class/hwmon/hwmon0/temp1_label: edge\n
  sys/class/hwmon/hwmon1/name: nct6799\n
  sys/class/hwmon/hwmon1/temp1_input: 34000\n
  sys/class/hwmon/hwmon1/temp1_label: SYSTIN\n
  sys/class/hwmon/hwmon1/temp2_input: 75000\n
  sys/class/hwmon/hwmon1/temp2_label: CPUTIN\n
  sys/class/hwmon/hwmon2/name: k10temp\n
  sys/class/hwmon/hwmon2/temp1_input: 64750\n
  sys/class/hwmon/hwmon2/temp1_label: Tctl\n
  sys/class/hwmon/hwmon2/temp3_input: 66250\n
  sys/class/hwmon/hwmon2/temp3_label: Tccd1\n
)";

TEST_F(ThermalSnapshot, LaptopReportsTheCoretempPackage) {
  tree.apply(kIntelLaptop);
  // Rank comes before heat: the drive at 81850, the ACPI zone at 72000 and the cores at 61000 and
  // 58000 all lose to the package at 52000.
  EXPECT_EQ(snapshot(), kHead + temperature("hwmon3/temp1", "coretemp", "Package id 0", "52000"));
}

TEST_F(ThermalSnapshot, LaptopFallsBackToTheHottestCoreWhenThePackageReadsBadly) {
  tree.apply(kIntelLaptop);
  // The write goes to the device file, which the program reaches through the hwmon3 link.
  const std::string package = "sys/devices/platform/coretemp.0/hwmon/hwmon3/temp1_input";
  // 0 and 150000 lie just outside the accepted range, and the rest are not a whole unsigned number
  // on the first line. Both cores share one priority, so 61000 beats 58000.
  for (const char* bad : {"0\n", "150000\n", "-1000\n", "n/a\n", "", "52000 mC\n", "\n"}) {
    tree.write(package, bad);
    EXPECT_EQ(snapshot(), kHead + temperature("hwmon3/temp2", "coretemp", "Core 0", "61000"))
        << bad;
  }
  // The outermost accepted readings. Even 1 wins over a core at 61000, since any plausible package
  // reading is enough.
  for (const char* edge : {"1", "149999"}) {
    tree.write(package, std::string(edge) + "\n");
    EXPECT_EQ(snapshot(), kHead + temperature("hwmon3/temp1", "coretemp", "Package id 0", edge));
  }
}

// A laptop whose discrete GPU sleeps: its edge, junction and memory sensors and
// the NVMe drive's sensors can never be chosen, and reading them would wake the
// device behind them, so discovery must not read them. Each of those inputs is a
// FIFO that the test holds open with a hot reading waiting in it: a read by the
// program would take that reading away.
TEST_F(ThermalSnapshot, InputsThatCannotWinAreNeverRead) {
  const std::string gpu = "sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/";
  const std::string nvme = "sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/hwmon1/";
  tree.apply(kIntelLaptop);
  // The ACPI zone goes with both its device directory and its class link, so that no dangling link
  // stays and each remaining input outside coretemp is one of the FIFOs below.
  tree.remove("sys/devices/virtual/thermal");
  tree.remove("sys/class/hwmon/hwmon0");
  // The link target is relative to sys/class/hwmon, so ../../ leads back to sys and substr(4)
  // drops the leading "sys/" from the device path.
  tree.apply(gpu + "power/runtime_status: suspended\\n\n" + gpu + "power/control: auto\\n\n" + gpu +
             "hwmon/hwmon2/name: amdgpu\\n\n" + gpu + "hwmon/hwmon2/temp1_label: edge\\n\n" + gpu +
             "hwmon/hwmon2/temp2_label: junction\\n\n" + gpu +
             "hwmon/hwmon2/temp3_label: mem\\n\n" + "sys/class/hwmon/hwmon2 -> ../../" +
             gpu.substr(4) + "hwmon/hwmon2\n");
  // Plausible and hotter than the package, with its line feed, so a read would get a complete
  // reading.
  const std::string waiting = "95000\n";
  std::vector<std::pair<std::string, int>> held;
  for (const std::string& input :
       {gpu + "hwmon/hwmon2/temp1_input", gpu + "hwmon/hwmon2/temp2_input",
        gpu + "hwmon/hwmon2/temp3_input", nvme + "temp1_input", nvme + "temp2_input"}) {
    // mkfifo fails on a path that exists, and the laptop tree has already made the NVMe inputs as
    // plain files.
    tree.remove(input);
    ASSERT_EQ(::mkfifo(tree.path(input).c_str(), 0600), 0) << input;
    // On Linux, O_RDWR opens a FIFO without waiting for another end, and the open descriptor keeps
    // the written bytes in the pipe. O_NONBLOCK lets the later read return at once if they are
    // gone, and O_CLOEXEC keeps the descriptor out of the program being run.
    const int fd = ::open(tree.path(input).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << input;
    ASSERT_EQ(::write(fd, waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));
    held.emplace_back(input, fd);
  }

  EXPECT_EQ(snapshot(), kHead + temperature("hwmon3/temp1", "coretemp", "Package id 0", "52000"));

  for (const auto& [input, fd] : held) {
    char left[16] = {};
    const ssize_t got = ::read(fd, left, sizeof left);
    // On an emptied FIFO read gives -1; that becomes length 0, so the comparison fails cleanly
    // instead of building a string of a huge size.
    EXPECT_EQ(std::string(left, got > 0 ? static_cast<std::size_t>(got) : 0), waiting)
        << input << " was read";
    ::close(fd);
  }
}

TEST_F(ThermalSnapshot, DesktopReportsTctlOverTheBoardsCpuInput) {
  tree.apply(kAmdDesktop);
  // Tctl ranks 1, CPUTIN 2 and Tccd1 3, so 64750 wins over 75000 and 66250.
  EXPECT_EQ(snapshot(), kHead + temperature("hwmon2/temp1", "k10temp", "Tctl", "64750"));
  // Without Tctl, a label naming the CPU beats the die sensor.
  tree.remove("sys/class/hwmon/hwmon2/temp1_input");
  EXPECT_EQ(snapshot(), kHead + temperature("hwmon1/temp2", "nct6799", "CPUTIN", "75000"));
  // The input still reads 75000, but its new label no longer hints at a CPU, which puts it behind
  // the die sensor.
  tree.write("sys/class/hwmon/hwmon1/temp2_label", "AUXTIN0\n");
  EXPECT_EQ(snapshot(), kHead + temperature("hwmon2/temp3", "k10temp", "Tccd1", "66250"));
}

TEST_F(ThermalSnapshot, NoRecordWithoutAPackageSensor) {
  tree.apply(kIntelLaptop);
  // This leaves the hwmon3 link dangling, next to an ACPI zone and a drive that never qualify.
  tree.remove("sys/devices/platform/coretemp.0");
  EXPECT_EQ(snapshot(), kHead);
  tree.remove("sys/class/hwmon");
  EXPECT_EQ(snapshot(), kHead);
}

TEST_F(ThermalSnapshot, MissingNameAndLabelFiles) {
  struct Case {
    // File lines relative to hwmon0; the loop below puts the directory in front of each.
    const char* description;
    // The record after the head, or empty if none is due.
    std::string expected;
  } cases[] = {
      {"temp1_input: 50000\\n\ntemp1_label: CPU Temp\\n",
       temperature("hwmon0/temp1", "unknown", "CPU Temp", "50000")},
      {"name:\ntemp1_input: 50000\\n\ntemp1_label: CPU Temp\\n",
       temperature("hwmon0/temp1", "unknown", "CPU Temp", "50000")},
      {"name: cpu_thermal\\n\ntemp1_input: 48000\\n",
       temperature("hwmon0/temp1", "cpu_thermal", "cpu_thermal", "48000")},
      {"name: k10temp\\n\ntemp1_input: 48000\\n\ntemp1_label/",
       temperature("hwmon0/temp1", "k10temp", "k10temp", "48000")},
      {"temp1_input: 50000\\n", ""},  // "unknown" names no CPU
      {"name: coretemp\\n\ntemp1_input/\ntemp1_label: Package id 0\\n", ""},
  };
  for (const auto& c : cases) {
    // Made afresh so that no name or label from the previous case is left behind.
    tree.remove("sys/class/hwmon/hwmon0");
    tree.mkdir("sys/class/hwmon/hwmon0");
    std::string description;
    std::string_view rest = c.description;
    // Takes one line per pass. The first case gives temp1_input, then temp1_label, whose text has
    // no line feed after it and so ends the loop.
    while (!rest.empty()) {
      std::size_t newline = rest.find('\n');
      description += "sys/class/hwmon/hwmon0/" + std::string(rest.substr(0, newline)) + "\n";
      // npos has to be caught here: npos + 1 wraps to 0, and the loop would take the same line
      // forever.
      rest = newline == std::string_view::npos ? "" : rest.substr(newline + 1);
    }
    tree.apply(description);
    EXPECT_EQ(snapshot(), kHead + c.expected) << c.description;
  }
}

TEST_F(ThermalSnapshot, ChipNameAndLabelAreMadeFieldSafe) {
  tree.apply(R"(
    sys/class/hwmon/hwmon0/name: core\ttemp\r\n
    sys/class/hwmon/hwmon0/temp1_input: 50000\n
    sys/class/hwmon/hwmon0/temp1_label: \tPackage\tid 0\x0b\r\n
  )");
  // A tab inside a value would split the record into more fields, so it becomes a space. The
  // leading tab and the trailing carriage return are trimmed, while other control characters such
  // as \x0b stay.
  EXPECT_EQ(snapshot(),
            kHead + temperature("hwmon0/temp1", "core temp", "Package id 0\x0b", "50000"));
}

TEST_F(ThermalSnapshot, EntriesThatAreNotHwmonTemperatureInputsAreIgnored) {
  tree.apply(R"(
    sys/class/hwmon/thermal0/name: coretemp\n
    sys/class/hwmon/thermal0/temp1_input: 70000\n
    sys/class/hwmon/thermal0/temp1_label: Package id 0\n
    sys/class/hwmon/hwmon0/name: coretemp\n
    sys/class/hwmon/hwmon0/temp1_max: 90000\n
    sys/class/hwmon/hwmon0/temp1_label: Package id 0\n
    sys/class/hwmon/hwmon0/in1_input: 60000\n
    sys/class/hwmon/hwmon0/temp2_inputs: 60000\n
    sys/class/hwmon/hwmon0/temp3_input: 40000\n
    sys/class/hwmon/hwmon0/temp3_label: Core 4\n
  )");
  // The near misses hold higher values than 40000, and two carry a package label, so one let in by
  // mistake would tend to win.
  EXPECT_EQ(snapshot(), kHead + temperature("hwmon0/temp3", "coretemp", "Core 4", "40000"));
}

// Two sockets, each with a package input and a core input.
constexpr const char* kTwoSockets = R"(
  sys/class/hwmon/hwmon1/name: coretemp\n
  sys/class/hwmon/hwmon1/temp1_input: 50000\n
  sys/class/hwmon/hwmon1/temp1_label: Package id 0\n
  sys/class/hwmon/hwmon1/temp2_input: 45000\n
  sys/class/hwmon/hwmon1/temp2_label: Core 0\n
  sys/class/hwmon/hwmon2/name: coretemp\n
  sys/class/hwmon/hwmon2/temp1_input: 55000\n
  sys/class/hwmon/hwmon2/temp1_label: Package id 1\n
  sys/class/hwmon/hwmon2/temp2_input: 47000\n
  sys/class/hwmon/hwmon2/temp2_label: Core 0\n
)";

TEST_F(ThermalSnapshot, AmongEqualPrioritiesTheWarmerWinsAndTiesGoToTheFirstListed) {
  tree.apply(kTwoSockets);
  EXPECT_EQ(snapshot(), kHead + temperature("hwmon2/temp1", "coretemp", "Package id 1", "55000"));
  tree.write("sys/class/hwmon/hwmon1/temp1_input", "55000\n");
  std::string first;
  // Directory order is up to the file system, so the test asks for it instead of assuming hwmon1
  // comes first.
  for (const std::string& entry : listDirectory(tree.path("sys/class/hwmon"))) {
    if (first.empty()) first = entry;
  }
  // hwmon1 holds package 0 and hwmon2 package 1.
  const std::string id = first == "hwmon1" ? "0" : "1";
  EXPECT_EQ(snapshot(),
            kHead + temperature(first + "/temp1", "coretemp", "Package id " + id, "55000"));
}

TEST_F(ThermalSnapshot, ReaderKeepsItsChoiceUntilTheReadingFails) {
  tree.apply(kTwoSockets);
  const std::string socket0 = "sys/class/hwmon/hwmon1/temp1_input";
  const std::string socket1 = "sys/class/hwmon/hwmon2/temp1_input";
  const std::string end = "snapshot-end\tthermals\n";
  auto package = [&](const char* sensor, const char* id, const char* reading) {
    return kHead + temperature(sensor, "coretemp", std::string("Package id ") + id, reading) + end;
  };
  // One session answers all the requests below, so each result depends on the choice left by the
  // one before.
  ReaderSession reader({"--activity-reader"}, env);
  EXPECT_EQ(reader.request("thermals", "thermals"), package("hwmon2/temp1", "1", "55000"));

  // A warmer package is not noticed while the chosen one reads plausibly.
  tree.write(socket0, "70000\n");
  tree.write(socket1, "52000\n");
  EXPECT_EQ(reader.request("thermals", "thermals"), package("hwmon2/temp1", "1", "52000"));

  // The chosen input fails: the same snapshot reports the new choice.
  tree.write(socket1, "0\n");
  EXPECT_EQ(reader.request("thermals", "thermals"), package("hwmon1/temp1", "0", "70000"));
  tree.write(socket1, "80000\n");
  // The former choice reads well again and is warmer, yet the reader stays with hwmon1 because
  // that reading is still plausible.
  EXPECT_EQ(reader.request("thermals", "thermals"), package("hwmon1/temp1", "0", "70000"));
  tree.remove(socket0);
  // A missing input file counts as a failed reading, just as a bad value does.
  EXPECT_EQ(reader.request("thermals", "thermals"), package("hwmon2/temp1", "1", "80000"));
  tree.write(socket1, "hot\n");
  // One package input is deleted and the other unreadable, so the choice falls to the warmer core,
  // 47000 against 45000.
  EXPECT_EQ(reader.request("thermals", "thermals"),
            kHead + temperature("hwmon2/temp2", "coretemp", "Core 0", "47000") + end);

  // Nothing left to choose, then the sensors come back.
  tree.remove("sys/class/hwmon");
  EXPECT_EQ(reader.request("thermals", "thermals"), kHead + end);
  tree.apply(kTwoSockets);
  // Finding no sensor is not remembered: the next request searches again.
  EXPECT_EQ(reader.request("thermals", "thermals"), package("hwmon2/temp1", "1", "55000"));
  RunResult rest = reader.finish();
  // Nothing may follow the last snapshot-end line.
  EXPECT_EQ(rest.out, "");
  EXPECT_EQ(rest.status, 0);
}

// Held as the kernel's files are, the chosen input's chip and another swap
// names: the reading comes from the input its path names now.
TEST_F(ThermalSnapshot, AHeldInputFollowsItsChipsName) {
  tree.apply(kIntelLaptop);
  SourcePaths paths;
  paths.procRoot = tree.path("proc");
  paths.sysRoot = tree.path("sys");
  DescriptorBudget budget;
  ThermalCollector thermals(paths);
  thermals.holdKernelFiles({HeldRoot(true, budget), HeldRoot(true, budget)});
  auto snapshot = [&] {
    std::ostringstream out;
    thermals.writeSnapshot(out);
    return out.str();
  };
  EXPECT_EQ(snapshot(), kHead + temperature("hwmon3/temp1", "coretemp", "Package id 0", "52000"));
  EXPECT_EQ(budget.held(), 2u);  // uptime and the chosen input
  ASSERT_TRUE(swapNames(tree, "sys/class/hwmon/hwmon3", "sys/class/hwmon/hwmon1"));
  // The choice is kept while it reads plausibly: hwmon3/temp1 is the drive's now.
  EXPECT_EQ(snapshot(), kHead + temperature("hwmon3/temp1", "coretemp", "Package id 0", "78850"));
}

}  // namespace
}  // namespace vantrel::test
