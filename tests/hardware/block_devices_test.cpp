// SPDX-License-Identifier: MIT
// Whole block devices and their "disk" records.

#include "hardware/block_devices.h"

#include <gtest/gtest.h>

#include "hardware_fixture.h"

namespace vantrel::test {
namespace {

// Checks which sysfs block entries count as whole hardware devices and how their counters become
// tab-separated "disk" records. Most tests build a fixture tree, take an inventory from it and
// compare the complete record text, so order and separators are checked too. The inventory fixes
// the list of devices, while the dev and stat files are read when the records are made. This
// sample line has 3000 and 7000 as its third and seventh fields, the two counters a record
// carries.
constexpr const char* kStat11 = "100 2 3000 40 500 6 7000 80 0 90 120";

// Leaves the names in the order discovery returned them, so a comparison with a literal list also
// checks the sorting.
std::vector<std::string> keptNames(const FixtureTree& tree) {
  std::vector<std::string> names;
  for (const BlockDevice& device : discoverBlockDevices(tree.path("sys"))) {
    names.push_back(device.kernelName);
  }
  return names;
}

TEST(BlockDevices, OnlyWholeHardwareDevicesSortedByName) {
  FixtureTree tree;
  // The loop, ram and zram entries are dropped by their prefix alone: "loopy", "ramdisk" and
  // "zramx" go too, although no digit follows.
  for (const char* name : {"sdb", "nvme0n1", "sda", "sdaa", "loop0", "loop12", "loopy", "ram0",
                           "ramdisk", "zram0", "zramx", "md0", "mmcblk0", "Sdc", "sd\xc3\xa9"}) {
    tree.apply(diskEntry(name, "8:0", kStat11));
  }
  // An empty partition file still marks a partition. The dm-0 and vdz entries lack device/uevent,
  // and vdx has a dangling device link, so all three are dropped. vdy stays: its uevent is a
  // directory, but existence is enough, and discovery needs neither dev nor stat.
  tree.apply(diskEntry("sda1", "8:1", kStat11) + diskEntry("nvme0n1p1", "259:1", kStat11) + R"(
    sys/class/block/sda1/partition: 1\n
    sys/class/block/nvme0n1p1/partition:
    sys/class/block/dm-0/dev: 253:0\n
    sys/class/block/dm-0/stat: 1 2 3 4 5 6 7\n
    sys/class/block/vdz/device/
    sys/class/block/vdy/device/uevent/
    sys/class/block/vdx/device -> ../../nowhere
    sys/class/block/mmcblk0/partition -> ../nowhere
  )");
  // md0 has device/uevent in this tree; "partition" is tested for existence
  // only, so mmcblk0's dangling link does not make it a partition.
  // Bytes compare as unsigned: a byte above 0x7f sorts after the letters.
  EXPECT_EQ(keptNames(tree), (std::vector<std::string>{"Sdc", "md0", "mmcblk0", "nvme0n1", "sda",
                                                       "sdaa", "sdb", "sd\xc3\xa9", "vdy"}));
}

TEST(BlockDevices, LinkedDevicesAsInSysfs) {
  FixtureTree tree;
  // Here the class entries are links, as on a running system. From block/sda the link "../.."
  // leads to 0:0:0:0, whose uevent makes sda a hardware device; sda1 is left out as a partition.
  tree.apply(R"(
    sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/uevent: DRIVER=sd\n
    sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/dev: 8:0\n
    sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/stat: 1 2 3 4 5 6 7\n
    sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/device -> ../..
    sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1/partition: 1\n
    sys/class/block/sda -> ../../devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda
    sys/class/block/sda1 -> ../../devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1
  )");
  SourcePaths paths = fixturePaths(tree);
  HardwareInventory hardware = discoverHardwareInventory(paths);
  ASSERT_EQ(hardware.blockDevices.size(), 1u);
  // The path keeps the class directory form and is not resolved to the link's target.
  EXPECT_EQ(hardware.blockDevices[0].sysfsPath, tree.path("sys/class/block/sda"));
  EXPECT_EQ(diskRecords(paths, hardware), "disk\t8:0\tsda\t3\t7\n");
}

// A record needs seven fields on the first line of stat; with fewer, or with a blank first line,
// there is no record for the device. Tabs, vertical tabs, form feeds and carriage returns separate
// fields just as spaces do, and text after the seventh field is ignored. Doubled backslashes reach
// the fixture as escapes, which it turns into the real bytes.
TEST(Disks, SectorCountersFromTheStatLine) {
  struct Case {
    std::string stat;
    const char* expected;
  } cases[] = {
      {kStat11, "disk\t8:0\tsda\t3000\t7000\n"},
      {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", "disk\t8:0\tsda\t3\t7\n"},
      {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", "disk\t8:0\tsda\t3\t7\n"},
      {"1 2 3 4 5 6 7", "disk\t8:0\tsda\t3\t7\n"},
      {"\\x20\\x20  1\\t2   3 4\\x0b5\\x0c6\\r7 x", "disk\t8:0\tsda\t3\t7\n"},
      // Copied as they stand, not parsed.
      {"a b -3 d e f 0x7", "disk\t8:0\tsda\t-3\t0x7\n"},
      {"1 2 \\x01\\xff 4 5 6 99999999999999999999999",
       "disk\t8:0\tsda\t\x01\xff\t99999999999999999999999\n"},
      {"1 2 3 4 5 6", ""},
      {"1 2 3 4 5 6\\n7 8 9", ""},
      {"", ""},
      {"\\n1 2 3 4 5 6 7", ""},
  };
  for (const auto& c : cases) {
    FixtureTree tree;
    tree.apply(diskEntry("sda", "8:0", c.stat));
    SourcePaths paths = fixturePaths(tree);
    EXPECT_EQ(diskRecords(paths, discoverHardwareInventory(paths)), c.expected) << c.stat;
  }
}

TEST(Disks, DeviceNumberFallbacks) {
  FixtureTree tree;
  tree.apply(diskEntry("sda", "8:0", kStat11) + diskEntry("sdb", "8:16", kStat11) +
             diskEntry("sdc", "8:32", kStat11) + diskEntry("sdd", "8:48", kStat11) +
             diskEntry("sde", "8:64", kStat11));
  // The file has to go first so that a directory can take its name; reading dev then fails. For
  // sda, as for sdb with no dev at all, the record is still written with an empty number field.
  tree.remove("sys/class/block/sda/dev");
  tree.mkdir("sys/class/block/sda/dev");
  tree.remove("sys/class/block/sdb/dev");
  // Only the first line counts, and its outer blanks are trimmed.
  tree.write("sys/class/block/sdc/dev", "\t8:32 \n9:9\n");
  // Inner control characters become spaces, so "8\t:\r48" gives "8 : 48" and cannot add a field.
  tree.write("sys/class/block/sdd/dev", "8\t:\r48\n");
  // A very long first line must come through uncut.
  tree.write("sys/class/block/sde/dev", std::string(100000, '8') + "\n");
  SourcePaths paths = fixturePaths(tree);
  const std::string out = diskRecords(paths, discoverHardwareInventory(paths));
  EXPECT_EQ(out,
            "disk\t\tsda\t3000\t7000\n"
            "disk\t\tsdb\t3000\t7000\n"
            "disk\t8:32\tsdc\t3000\t7000\n"
            "disk\t8 : 48\tsdd\t3000\t7000\n"
            "disk\t" +
                std::string(100000, '8') + "\tsde\t3000\t7000\n");
}

TEST(Disks, NamesThatCouldSplitALine) {
  FixtureTree tree;
  for (const char* name : {"sd\tx", "sd\ny"}) {
    const std::string device = std::string("sys/class/block/") + name;
    tree.write(device + "/device/uevent", "");
    // name[2] is the control character itself, so it tells the two devices apart. Tab sorts before
    // line feed, which puts 8:0 first in the expected text.
    tree.write(device + "/dev", name[2] == '\t' ? "8:0\n" : "8:1\n");
    tree.write(device + "/stat", kStat11);
  }
  SourcePaths paths = fixturePaths(tree);
  EXPECT_EQ(diskRecords(paths, discoverHardwareInventory(paths)),
            "disk\t8:0\tsd x\t3000\t7000\n"
            "disk\t8:1\tsd y\t3000\t7000\n");
}

TEST(Disks, CountersAreReadAfreshAndTheListIsKept) {
  FixtureTree tree;
  tree.apply(diskEntry("sda", "8:0", "1 2 3 4 5 6 7") + diskEntry("sdb", "8:16", kStat11));
  // Discovery does not look at stat, so sda stays in the inventory and merely yields no record
  // until the file is back.
  tree.remove("sys/class/block/sda/stat");
  SourcePaths paths = fixturePaths(tree);
  HardwareInventory hardware = discoverHardwareInventory(paths);
  EXPECT_EQ(diskRecords(paths, hardware), "disk\t8:16\tsdb\t3000\t7000\n");

  tree.write("sys/class/block/sda/stat", "1 2 30 4 5 6 70\n");
  tree.write("sys/class/block/sdb/stat", "1 2 3\n");
  // sdc appears after the inventory was taken and therefore gets no record, while sdb loses its
  // own because three fields are too few.
  tree.apply(diskEntry("sdc", "8:32", kStat11));
  EXPECT_EQ(diskRecords(paths, hardware), "disk\t8:0\tsda\t30\t70\n");
}

TEST(Disks, NoBlockDirectory) {
  FixtureTree tree;
  tree.apply("sys/class/");
  EXPECT_TRUE(keptNames(tree).empty());
  // The second case puts a regular file where the directory belongs; listing it must give no
  // devices rather than an error.
  tree.apply("sys/class/block: a file\\n");
  EXPECT_TRUE(keptNames(tree).empty());
}

}  // namespace
}  // namespace vantrel::test
