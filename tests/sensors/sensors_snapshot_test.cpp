// SPDX-License-Identifier: MIT
// The sensors snapshot end to end: every hwmon reading and every power supply
// of fixture machines laid out as sysfs lays them out, the device a chip is
// named by, what is left unread below a sleeping GPU, and a reader that
// follows chips across a renumbering.

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu_fixtures.h"
#include "open_log.h"
#include "support/harness.h"
#include "util/text.h"

namespace vantrel::test {
namespace {

const std::string kHead = "schema\tactivity-sensors\t1\nsample\t812.50\n";

std::string record(std::string_view tag, std::initializer_list<std::string_view> fields) {
  std::string line(tag);
  for (std::string_view field : fields) line.append("\t").append(field);
  return line + "\n";
}

std::string sensor(std::initializer_list<std::string_view> fields) {
  return record("sensor", fields);
}

std::string supply(std::initializer_list<std::string_view> fields) {
  return record("power-supply", fields);
}

// An hwmon chip of a device as the kernel lays it out: the chip's directory
// below the device's "hwmon" directory, the class entry linking to it and its
// "device" link back up. files: "file: content" lines relative to the chip.
std::string chip(const std::string& device, const std::string& entry, const std::string& files) {
  const std::string directory = "sys/devices/" + device + "/hwmon/" + entry + "/";
  std::string text = "sys/class/hwmon/" + entry + " -> ../../devices/" + device + "/hwmon/" +
                     entry + "\n" + directory + "device -> ../../../" +
                     device.substr(device.rfind('/') + 1) + "\n";
  for (const std::string& line : lines(files)) {
    if (!trimView(line).empty()) text += directory + std::string(trimView(line)) + "\n";
  }
  return text;
}

// A power supply below its device, with its class entry.
std::string powerSupply(const std::string& device, const std::string& name,
                        const std::string& files) {
  const std::string directory = "sys/devices/" + device + "/power_supply/" + name + "/";
  std::string text = "sys/class/power_supply/" + name + " -> ../../devices/" + device +
                     "/power_supply/" + name + "\n";
  for (const std::string& line : lines(files)) {
    if (!trimView(line).empty()) text += directory + std::string(trimView(line)) + "\n";
  }
  return text;
}

const std::string kNvme = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
const std::string kAcpiBattery =
    "LNXSYSTM:00/LNXSYBUS:00/PNP0A08:00/device:1d/PNP0C09:00/PNP0C0A:00";
const std::string kAcpiMains = "LNXSYSTM:00/LNXSYBUS:00/PNP0A08:00/device:1d/PNP0C09:00/ACPI0003:00";

// A ThinkPad-like laptop: coretemp, the embedded controller's fan chip, the
// ACPI thermal zone (whose chip sits right in the zone's directory), an NVMe
// drive, an energy-reporting battery and the mains adapter.
std::string laptop() {
  return chip("platform/coretemp.0", "hwmon4", R"(
           name: coretemp\n
           temp1_input: 52000\n
           temp1_label: Package id 0\n
           temp1_max: 100000\n
           temp1_crit: 100000\n
           temp1_crit_alarm: 0\n
           temp2_input: 49000\n
           temp2_label: Core 0\n
           temp2_max: 100000\n
           temp2_crit: 100000\n
           temp10_input: 48000\n
           temp10_label: Core 8\n
           temp10_max: 100000\n
           temp10_crit: 100000\n)") +
         chip("platform/thinkpad_hwmon", "hwmon6", R"(
           name: thinkpad\n
           fan1_input: 2900\n
           pwm1: 128\n
           pwm1_enable: 2\n
           temp1_input: 51000\n)") +
         chip(kNvme, "hwmon2", R"(
           name: nvme\n
           temp1_input: 38850\n
           temp1_label: Composite\n
           temp1_min: -273150\n
           temp1_max: 81850\n
           temp1_crit: 84850\n
           temp1_alarm: 0\n
           temp2_input: 41850\n
           temp2_label: Sensor 1\n
           temp2_min: -273150\n
           temp2_max: 65261850\n)") +
         R"(
           sys/devices/virtual/thermal/thermal_zone0/hwmon1/name: acpitz\n
           sys/devices/virtual/thermal/thermal_zone0/hwmon1/temp1_input: 50000\n
           sys/devices/virtual/thermal/thermal_zone0/hwmon1/temp1_crit: 128000\n
           sys/devices/virtual/thermal/thermal_zone0/hwmon1/device -> ../../thermal_zone0
           sys/class/hwmon/hwmon1 -> ../../devices/virtual/thermal/thermal_zone0/hwmon1
         )" +
         powerSupply(kAcpiBattery, "BAT0", R"(
           type: Battery\n
           status: Discharging\n
           present: 1\n
           technology: Li-poly\n
           cycle_count: 211\n
           voltage_min_design: 11520000\n
           voltage_now: 12388000\n
           power_now: 8512000\n
           energy_full_design: 57020000\n
           energy_full: 51840000\n
           energy_now: 45120000\n
           capacity: 87\n
           capacity_level: Normal\n
           model_name: 5B10W13975\n
           manufacturer: SMP\n)") +
         powerSupply(kAcpiMains, "AC", R"(
           type: Mains\n
           online: 1\n)");
}

const std::string kLaptopRecords =
    sensor({"nvme", kNvme, "temp", "1", "Composite", "38850", "-273150", "81850", "84850"}) +
    sensor({"nvme", kNvme, "temp", "2", "Sensor 1", "41850", "-273150", "65261850", ""}) +
    sensor({"coretemp", "platform/coretemp.0", "temp", "1", "Package id 0", "52000", "", "100000",
            "100000"}) +
    sensor({"coretemp", "platform/coretemp.0", "temp", "2", "Core 0", "49000", "", "100000",
            "100000"}) +
    sensor({"coretemp", "platform/coretemp.0", "temp", "10", "Core 8", "48000", "", "100000",
            "100000"}) +
    sensor({"thinkpad", "platform/thinkpad_hwmon", "temp", "1", "temp1", "51000", "", "", ""}) +
    sensor({"thinkpad", "platform/thinkpad_hwmon", "fan", "1", "fan1", "2900", "", "", ""}) +
    sensor({"thinkpad", "platform/thinkpad_hwmon", "pwm", "1", "pwm1", "128", "", "", ""}) +
    sensor({"acpitz", "virtual/thermal/thermal_zone0", "temp", "1", "temp1", "50000", "", "",
            "128000"}) +
    supply({"AC", "Mains", "Unknown", "1", "Unknown", "", "", "", "", "", "", "", "", "", "", ""}) +
    supply({"BAT0", "Battery", "Unknown", "", "Discharging", "87", "45120000", "51840000",
            "57020000", "", "", "", "8512000", "", "12388000", "211"});

class SensorsSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.apply("proc/uptime: 812.50 3000.00\\n\n");
    env = fixtureEnvironment(tree);
  }
  std::string snapshot() { return run("--activity-sensors", env).out; }

  FixtureTree tree;
  std::map<std::string, std::string> env;
};

TEST_F(SensorsSnapshot, NothingToReadIsTheFramingAlone) {
  EXPECT_EQ(snapshot(), kHead);
  tree.apply("sys/class/hwmon/\nsys/class/power_supply/\n");
  EXPECT_EQ(snapshot(), kHead);
}

TEST_F(SensorsSnapshot, ALaptopsChipsByDeviceAndItsSupplesByName) {
  tree.apply(laptop());
  EXPECT_EQ(snapshot(), kHead + kLaptopRecords);
  ReaderSession reader({"--activity-reader"}, env);
  EXPECT_EQ(reader.request("sensors", "sensors"), kHead + kLaptopRecords + "snapshot-end\tsensors\n");
  // Only the values are read again: a new reading and a new limit show.
  const std::string coretemp = "sys/devices/platform/coretemp.0/hwmon/hwmon4/";
  tree.write(coretemp + "temp1_input", "61000\n");
  tree.write(coretemp + "temp1_max", "95000\n");
  std::string changed = kHead + kLaptopRecords + "snapshot-end\tsensors\n";
  const std::string before = "Package id 0\t52000\t\t100000";
  changed.replace(changed.find(before), before.size(), "Package id 0\t61000\t\t95000");
  EXPECT_EQ(reader.request("sensors", "sensors"), changed);
}

// Batteries that count charge rather than energy, several batteries, and a
// wireless mouse's, which says it powers a device and not the machine.
TEST_F(SensorsSnapshot, BatteriesOfEveryKind) {
  struct Case {
    const char* what;
    std::string supplies;
    std::string records;
  };
  const std::string mouse =
      "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.2/0003:046D:C52B.0003/0003:046D:4082.0004";
  const Case cases[] = {
      {"charge and current only",
       powerSupply(kAcpiBattery, "BAT0", R"(
         type: Battery\n
         status: Charging\n
         capacity: 54\n
         charge_now: 2430000\n
         charge_full: 4500000\n
         charge_full_design: 5000000\n
         current_now: 1200000\n
         voltage_now: 11800000\n)") +
           powerSupply(kAcpiMains, "ADP1", "online: 0\\n\ntype: Mains\\n\n"),
       supply({"ADP1", "Mains", "Unknown", "0", "Unknown", "", "", "", "", "", "", "", "", "", "",
               ""}) +
           supply({"BAT0", "Battery", "Unknown", "", "Charging", "54", "", "", "", "2430000",
                   "4500000", "5000000", "", "1200000", "11800000", ""})},
      {"two batteries and a mouse",
       powerSupply(kAcpiBattery, "BAT0", R"(
         type: Battery\n
         status: Not charging\n
         capacity: 96\n
         energy_now: 22800000\n
         energy_full: 23760000\n
         power_now: 0\n)") +
           powerSupply("LNXSYSTM:00/LNXSYBUS:00/PNP0A08:00/device:1d/PNP0C09:00/PNP0C0A:01",
                       "BAT1", R"(
         type: Battery\n
         status: Discharging\n
         capacity: 41\n
         energy_now: 9400000\n
         energy_full: 22900000\n
         power_now: -6120000\n)") +
           powerSupply(mouse, "hidpp_battery_0", R"(
         type: Battery\n
         scope: Device\n
         online: 1\n
         status: Discharging\n
         capacity: 70\n
         voltage_now: 3920000\n
         model_name: MX Master 3\n)"),
       supply({"BAT0", "Battery", "Unknown", "", "Not charging", "96", "22800000", "23760000", "",
               "", "", "", "0", "", "", ""}) +
           supply({"BAT1", "Battery", "Unknown", "", "Discharging", "41", "9400000", "22900000",
                   "", "", "", "", "-6120000", "", "", ""}) +
           supply({"hidpp_battery_0", "Battery", "Device", "1", "Discharging", "70", "", "", "", "",
                   "", "", "", "", "3920000", ""})},
  };
  for (const Case& c : cases) {
    tree.remove("sys");
    tree.apply(c.supplies);
    EXPECT_EQ(snapshot(), kHead + c.records) << c.what;
  }
}

// Files that fail to read or hold no number cost their own field only; a
// chip without a device link or a name, and names with blanks in them.
TEST_F(SensorsSnapshot, AReadingThatFailsCostsThatReadingOnly) {
  const std::string it87 = "sys/devices/platform/it87.2608/hwmon/hwmon3/";
  tree.apply(chip("platform/it87.2608", "hwmon3", R"(
    name: it8792\n
    temp1_input: 40000\n
    temp1_max: 127000\n
    temp2_label: \tSYS  FAN\tB \n
    temp2_max: 127000\n
    temp3_input:
    temp3_min: n/a\n
    in0_input: 1104\n
    in1_input: -12\n
    in2_input: 12 V\n
    curr1_input: -1520\n
    fan1_input: 1250\n
    fan1_min: 0\n)") + R"(
    sys/class/hwmon/hwmon0/temp1_input: 27800\n
    sys/class/hwmon/hwmon0/humidity1_input: 41500\n
    sys/class/hwmon/hwmon7/name: nouveau_virt\n
    sys/class/hwmon/hwmon7/energy1_input: 123456789\n
    sys/class/hwmon/hwmon7/power1_input: 20000000\n
    sys/class/hwmon/hwmon7/power1_average: 1\n
  )" + powerSupply(kAcpiBattery, "BAT0", "type: Battery\\n\nstatus:\ncapacity: 87%\\n\n"));
  // A read of a directory fails as a sensor that is not ready does.
  tree.mkdir(it87 + "temp2_input");
  tree.mkdir("sys/devices/" + kAcpiBattery + "/power_supply/BAT0/energy_now");
  EXPECT_EQ(snapshot(),
            kHead +
                sensor({"", "-", "temp", "1", "temp1", "27800", "", "", ""}) +
                sensor({"", "-", "humidity", "1", "humidity1", "41500", "", "", ""}) +
                sensor({"nouveau_virt", "-", "power", "1", "power1", "20000000", "", "", ""}) +
                sensor({"nouveau_virt", "-", "energy", "1", "energy1", "123456789", "", "", ""}) +
                sensor({"it8792", "platform/it87.2608", "temp", "1", "temp1", "40000", "", "127000",
                        ""}) +
                sensor({"it8792", "platform/it87.2608", "temp", "2", "SYS  FAN B", "", "",
                        "127000", ""}) +
                sensor({"it8792", "platform/it87.2608", "temp", "3", "temp3", "", "", "", ""}) +
                sensor({"it8792", "platform/it87.2608", "fan", "1", "fan1", "1250", "0", "", ""}) +
                sensor({"it8792", "platform/it87.2608", "in", "0", "in0", "1104", "", "", ""}) +
                sensor({"it8792", "platform/it87.2608", "in", "1", "in1", "-12", "", "", ""}) +
                sensor({"it8792", "platform/it87.2608", "in", "2", "in2", "", "", "", ""}) +
                sensor({"it8792", "platform/it87.2608", "curr", "1", "curr1", "-1520", "", "", ""}) +
                supply({"BAT0", "Battery", "Unknown", "", "Unknown", "", "", "", "", "", "", "", "",
                        "", "", ""}));
}

// A chip keeps its device and label when the kernel numbers it differently at
// the next boot, and a reader follows class entries that link elsewhere.
TEST_F(SensorsSnapshot, AChipThatMovesToAnotherNumberKeepsItsRecords) {
  auto boot = [&](const std::string& it87Entry, const std::string& nvmeEntry) {
    tree.remove("sys");
    tree.apply(chip("platform/it87.2608", it87Entry, R"(
      name: it8792\n
      temp1_input: 40000\n
      temp1_label: CPU\n)") +
               chip(kNvme, nvmeEntry, "name: nvme\\n\ntemp1_input: 38850\\n\ntemp1_label: Composite\\n\n"));
  };
  const std::string records =
      kHead + sensor({"nvme", kNvme, "temp", "1", "Composite", "38850", "", "", ""}) +
      sensor({"it8792", "platform/it87.2608", "temp", "1", "CPU", "40000", "", "", ""});
  boot("hwmon3", "hwmon5");
  EXPECT_EQ(snapshot(), records);
  ReaderSession reader({"--activity-reader"}, env);
  EXPECT_EQ(reader.request("sensors", "sensors"), records + "snapshot-end\tsensors\n");
  boot("hwmon5", "hwmon3");
  EXPECT_EQ(snapshot(), records);
  EXPECT_EQ(reader.request("sensors", "sensors"), records + "snapshot-end\tsensors\n");
}

// A discrete GPU's chip, read or left alone by the GPU snapshot's rule: a
// sleeping GPU's chip is written with empty values and nothing but its name
// and labels is opened, in a one-shot run and in a reader; an awake one is
// read, until in a reader nothing has used it over two snapshots.
class SensorsOfAGpu : public SensorsSnapshot {
 protected:
  const std::string gpu = "pci0000:00/0000:00:01.0/0000:01:00.0";
  const std::string status = "sys/devices/" + gpu + "/power/runtime_status";
  const std::string chipDirectory = "sys/devices/" + gpu + "/hwmon/hwmon5/";

  void SetUp() override {
    SensorsSnapshot::SetUp();
    tree.apply(laptop() + pciGpu("card1", "0000:01:00.0", "0x1002", "0x73ff", "amdgpu") +
               chip(gpu, "hwmon5", R"(
    name: amdgpu\n
    temp1_input: 45000\n
    temp1_label: edge\n
    temp1_crit: 100000\n
    temp2_input: 47000\n
    temp2_label: junction\n
    in0_input: 800\n
    in0_label: vddgfx\n
    fan1_input: 0\n
    fan1_max: 3200\n
    power1_average: 9000000\n
    power1_label: PPT\n
    power1_cap: 35000000\n
    pwm1: 0\n
    freq1_input: 300000000\n)") +
               "sys/devices/" + gpu + "/power/control: auto\\n\n" + status + ": suspended\\n\n");
  }

  std::string gpuRecords(bool read) const {
    auto value = [&](const char* text) { return read ? text : ""; };
    return sensor({"amdgpu", gpu, "temp", "1", "edge", value("45000"), "", "", value("100000")}) +
           sensor({"amdgpu", gpu, "temp", "2", "junction", value("47000"), "", "", ""}) +
           sensor({"amdgpu", gpu, "fan", "1", "fan1", value("0"), "", value("3200"), ""}) +
           sensor({"amdgpu", gpu, "in", "0", "vddgfx", value("800"), "", "", ""}) +
           sensor({"amdgpu", gpu, "power", "1", "PPT", value("9000000"), "", "", ""}) +
           sensor({"amdgpu", gpu, "pwm", "1", "pwm1", value("0"), "", "", ""});
  }

  std::set<std::string> gpuFilesOpened(OpenLog& opens) const {
    std::set<std::string> opened;
    for (const std::string& path : opens.take()) {
      if (path.rfind(chipDirectory, 0) == 0) opened.insert(path.substr(chipDirectory.size()));
    }
    return opened;
  }
};

TEST_F(SensorsOfAGpu, TheChipOfASleepingGpuIsNotRead) {
  // The chip's directory is listed (""), its static text read.
  const std::set<std::string> staticFiles = {"",          "name",         "temp1_label",
                                             "temp2_label", "in0_label", "power1_label"};
  const std::string asleep = kHead + gpuRecords(false) + kLaptopRecords;
  {
    OpenLog opens(tree.root());
    EXPECT_EQ(snapshot(), asleep);
    EXPECT_EQ(gpuFilesOpened(opens), staticFiles);
  }
  ReaderSession reader({"--activity-reader"}, env);
  OpenLog opens(tree.root());
  EXPECT_EQ(reader.request("sensors", "sensors"), asleep + "snapshot-end\tsensors\n");
  EXPECT_EQ(gpuFilesOpened(opens), staticFiles);
  EXPECT_EQ(reader.request("sensors", "sensors"), asleep + "snapshot-end\tsensors\n");
  EXPECT_EQ(gpuFilesOpened(opens), std::set<std::string>{});
  // Awake now, but nothing has used it: idle, still left alone; once it
  // drives a display it cannot sleep and is read.
  tree.write(status, "active\n");
  EXPECT_EQ(reader.request("sensors", "sensors"), asleep + "snapshot-end\tsensors\n");
  tree.write("sys/devices/" + gpu + "/drm/card1/card1-eDP-1/status", "connected\n");
  EXPECT_EQ(reader.request("sensors", "sensors"),
            kHead + gpuRecords(true) + kLaptopRecords + "snapshot-end\tsensors\n");
}

// Awake and able to sleep, with no client: a one-shot run reads it; a reader
// reads it at its first two snapshots and leaves it alone from the third,
// when nothing has moved over the last two. One that drives a display
// cannot sleep and is read at every snapshot.
TEST_F(SensorsOfAGpu, AnIdleGpuIsLeftAloneInAReader) {
  tree.write(status, "active\n");
  const std::string read = kHead + gpuRecords(true) + kLaptopRecords;
  const std::string unread = kHead + gpuRecords(false) + kLaptopRecords;
  EXPECT_EQ(snapshot(), read);
  {
    ReaderSession reader({"--activity-reader"}, env);
    for (const std::string& expected : {read, read, unread, unread}) {
      EXPECT_EQ(reader.request("sensors", "sensors"), expected + "snapshot-end\tsensors\n");
    }
  }
  tree.write("sys/devices/" + gpu + "/drm/card1/card1-eDP-1/status", "connected\n");
  ReaderSession reader({"--activity-reader"}, env);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reader.request("sensors", "sensors"), read + "snapshot-end\tsensors\n");
  }
}

// Asked for gpus as well, a reader judges the chip's GPU by the gpus
// snapshot's own client history: the sensors snapshot reads no client, and
// leaves the GPU alone once its client stood still over two gpus snapshots.
TEST_F(SensorsOfAGpu, AReaderAskedForGpusTooKeepsOneClientHistory) {
  tree.write(status, "active\n");
  auto setClient = [&](const char* nanoseconds) {
    tree.write("proc/100/fdinfo/5", std::string("drm-client-id:\t7\ndrm-pdev:\t0000:01:00.0\n") +
                                        "drm-engine-gfx:\t" + nanoseconds + " ns\n");
  };
  tree.symlink("proc/100/fd/5", "/dev/dri/renderD128");
  setClient("10");
  env["ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS"] = "18446744073709551615";
  const std::string read = kHead + gpuRecords(true) + kLaptopRecords + "snapshot-end\tsensors\n";
  const std::string unread = kHead + gpuRecords(false) + kLaptopRecords + "snapshot-end\tsensors\n";
  ReaderSession reader({"--activity-reader"}, env);
  OpenLog opens(tree.path("proc/100"));
  auto sensors = [&] {
    opens.take();
    std::string answer = reader.request("sensors", "sensors");
    EXPECT_EQ(opens.take().count("fdinfo/5"), 0u);
    return answer;
  };
  reader.request("gpus", "gpus");
  EXPECT_EQ(sensors(), read);  // no history yet
  reader.request("gpus", "gpus");
  EXPECT_EQ(sensors(), unread);  // nothing moved between the two gpus snapshots
  setClient("25");
  reader.request("gpus", "gpus");
  EXPECT_EQ(sensors(), read);
  reader.request("gpus", "gpus");
  EXPECT_EQ(sensors(), unread);
  EXPECT_EQ(reader.finish().status, 0);
}

}  // namespace
}  // namespace vantrel::test
