// SPDX-License-Identifier: MIT
// Sizes from block counts, the statfs fixture lines and the mount-table rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "storage/storage_collector.h"

namespace vantrel {
namespace {

// The value at which byte sizes saturate, and also the largest count a row can pass in.
constexpr std::uint64_t kMax = UINT64_MAX;

// Used bytes come from total minus free, not from the available count: with 4096-byte units, 100
// total and 40 free, used is 60 * 4096 = 245760. Free above the total gives 0 used instead of
// wrapping, and available is capped at the total.
TEST(StorageSizes, FromBlockCounts) {
  struct Case {
    std::uint64_t unit, total, free, available;
    // The last row checks that saturation does not start too early: 2 * (kMax / 2) is kMax - 1,
    // which still fits and must come out exact.
    std::uint64_t totalBytes, usedBytes, availableBytes;
  } cases[] = {
      {4096, 100, 40, 30, 409600, 245760, 122880},
      {4096, 100, 200, 30, 409600, 0, 122880},       // free above the total
      {4096, 100, 40, 300, 409600, 245760, 409600},  // available above the total
      {512, 1, 0, 0, 512, 512, 0},
      // Products past 64 bits stop at the largest value instead of wrapping.
      {4096, std::uint64_t{1} << 62, 0, std::uint64_t{1} << 61, kMax, kMax, kMax},
      {kMax, kMax, kMax, kMax, kMax, 0, kMax},
      {2, kMax / 2, 0, 1, kMax - 1, kMax - 1, 2},
  };
  for (const auto& c : cases) {
    // A fresh entry for each row, so that no size is left over from the row before.
    MountEntry entry;
    setSizesFromBlocks(entry, c.unit, c.total, c.free, c.available);
    EXPECT_EQ(entry.totalBytes, c.totalBytes) << c.unit << " " << c.total;
    EXPECT_EQ(entry.usedBytes, c.usedBytes) << c.unit << " " << c.total;
    EXPECT_EQ(entry.availableBytes, c.availableBytes) << c.unit << " " << c.total;
  }
}

// A line that starts with a number describes "/"; otherwise the first field is the mount point.
// The fields after it are unit, total, free and available, and further words are ignored. A free
// count that does not parse becomes 0, so the whole total counts as used: 100 * 4096 = 409600.
TEST(StorageFixtureLine, FourOrMoreFields) {
  struct Case {
    const char* line;
    const char* mountPoint;
    std::uint64_t total, used, available;
  } cases[] = {
      {"4096 100 40 30", "/", 409600, 245760, 122880},
      {"  4096\t100 40 30  ", "/", 409600, 245760, 122880},
      {"/home 1024 10 4 2 extra words", "/home", 10240, 6144, 2048},
      {"/data 4096 100 x 30", "/data", 409600, 409600, 122880},  // unparsed counts are 0
      {"/data 4096 100 40 -3", "/data", 409600, 245760, 0},
      {"/data 4096 100 18446744073709551616 30", "/data", 409600, 409600, 122880},
      {"/big 4096 18446744073709551615 0 0", "/big", kMax, kMax, 0},
  };
  for (const auto& c : cases) {
    auto entry = parseFixtureLine(c.line);
    // Ends the test on a refused line, as the checks below dereference the result.
    ASSERT_TRUE(entry) << c.line;
    EXPECT_EQ(entry->mountPoint, c.mountPoint) << c.line;
    EXPECT_EQ(entry->totalBytes, c.total) << c.line;
    EXPECT_EQ(entry->usedBytes, c.used) << c.line;
    EXPECT_EQ(entry->availableBytes, c.available) << c.line;
    // A fixture line carries neither device nor identifier. Both stay at the values that match
    // nothing in the duplicate check.
    EXPECT_EQ(entry->device, "");
    EXPECT_EQ(entry->fsid, 0u);
  }
}

// Unit and total are strict where free and available are lenient: a zero, unparsed or overflowing
// value in either drops the line, as there would be no size to report. So does a line that is
// short of a field, with or without a mount point.
TEST(StorageFixtureLine, LinesWithoutUnitOrTotalAreIgnored) {
  for (const char* line : {"", "   ", "4096 100 40", "/ 4096 100", "0 100 40 30",
                           "/data 0 100 40 30", "/data 4096 0 0 0", "/data x 100 40 30",
                           "/data 4096 x 40 30", "/data 18446744073709551616 100 40 30",
                           "/data 4096 18446744073709551616 40 30", "/data +-1 100 40 30"}) {
    EXPECT_FALSE(parseFixtureLine(line)) << line;
  }
}

// The whole name has to match, including its case: "ext4" passes while "EXT4" and the shorter
// "ext" do not.
TEST(StorageMountRules, AcceptedTypesAreExact) {
  for (const char* type : {"ext4", "btrfs", "xfs", "vfat", "fuseblk", "erofs", "zfs3", "ntfs3"})
    EXPECT_TRUE(isAcceptedType(type)) << type;
  for (const char* type :
       {"tmpfs", "overlay", "proc", "nfs4", "cifs", "fuse.sshfs", "EXT4", "ext", "squashfs", ""})
    EXPECT_FALSE(isAcceptedType(type)) << type;
}

// The protocol reference names the accepted types in one sentence, each in
// backticks, and names exactly the program's list.
TEST(StorageMountRules, TheProtocolReferenceNamesTheAcceptedTypes) {
  // The path is joined to the macro as adjacent string literals, so the build must define
  // VANTREL_SOURCE_DIR as a quoted string. The document is read when the test runs.
  std::ifstream file(VANTREL_SOURCE_DIR "/docs/protocol.md");
  ASSERT_TRUE(file) << "docs/protocol.md";
  std::stringstream text;
  text << file.rdbuf();
  const std::string doc = text.str();
  // The search hangs on this exact wording; rephrasing the sentence in the document means changing
  // it here too.
  const std::string lead = "types are listed:";
  const std::size_t start = doc.find(lead);
  ASSERT_NE(start, std::string::npos) << "no \"" << lead << "\" in docs/protocol.md";
  // The list ends at the first semicolon after the lead, so a semicolon inside the list would cut
  // it short.
  const std::size_t end = doc.find(';', start);
  ASSERT_NE(end, std::string::npos);
  std::vector<std::string> named;
  // When no backtick is left, find returns npos, which is larger than end and stops the loop.
  for (std::size_t open = doc.find('`', start); open < end; open = doc.find('`', open + 1)) {
    const std::size_t close = doc.find('`', open + 1);
    // An unpaired backtick, or a pair that reaches past the semicolon, fails here before it can
    // add a wrong name.
    ASSERT_LT(close, end) << doc.substr(start, end - start);
    named.push_back(doc.substr(open + 1, close - open - 1));
    // Continues from the closing backtick, so that it is not taken for the next opening one.
    open = close;
  }
  std::vector<std::string> accepted(kAcceptedFileSystemTypes.begin(),
                                    kAcceptedFileSystemTypes.end());
  // Sorting both sides leaves the document free to order the names as it likes; a name missing,
  // added or repeated still fails.
  std::sort(named.begin(), named.end());
  std::sort(accepted.begin(), accepted.end());
  EXPECT_EQ(named, accepted) << doc.substr(start, end - start);
}

// The prefixes do not all work alike: /sys, /dev and /proc also cover longer names such as /system
// and /devdata, /snap and /run cover only themselves and paths below them, and /efi covers just
// itself.
TEST(StorageMountRules, ExcludedMountPoints) {
  for (const char* point : {"/boot", "/boot/efi", "/boot/EFI", "/efi", "/snap", "/snap/core/1",
                            "/run", "/run/user/1000", "/run/mount/x", "/proc", "/proc/fs", "/sys",
                            "/system", "/dev", "/devdata", "/dev/shm"})
    EXPECT_TRUE(isExcludedMountPoint(point)) << point;
  // /run/media/ is the exception below /run, and a match counts only from the start of the path,
  // so /data/proc stays.
  for (const char* point : {"/home", "/boot2", "/boot/efi2", "/efi/x", "/snapshots", "/runner",
                            "/run/media/ana/USB", "/run/media/", "/data/proc", "/mnt/sys"})
    EXPECT_FALSE(isExcludedMountPoint(point)) << point;
}

// Options are compared between commas, so "bind" inside "nobind" or "rbind", or followed by a
// value, does not count.
TEST(StorageMountRules, BindIsAWholeOption) {
  for (const char* options : {"bind", "rw,bind", "bind,rw", "rw,bind,relatime"})
    EXPECT_TRUE(hasBindOption(options)) << options;
  for (const char* options : {"", "rw", "nobind", "rw,binder", "rbind", "rw,bind=x", ","})
    EXPECT_FALSE(hasBindOption(options)) << options;
}

// Fills only the three fields that the duplicate and order rules are tested on; the sizes keep
// their defaults.
MountEntry mount(const char* point, const char* device, std::uint64_t fsid) {
  MountEntry entry;
  entry.mountPoint = point;
  entry.device = device;
  entry.fsid = fsid;
  return entry;
}

// One match is enough. The first three candidates each share a single property with a listed
// entry: the mount point /data, the device /dev/sda2, then identifier 7.
TEST(StorageMountRules, DuplicatesByMountPointIdentifierOrDevice) {
  std::vector<MountEntry> listed = {mount("/", "/dev/sda2", 7), mount("/data", "", 0)};
  EXPECT_TRUE(isDuplicateMount(listed, mount("/data", "/dev/sdc1", 9)));
  EXPECT_TRUE(isDuplicateMount(listed, mount("/home", "/dev/sda2", 8)));  // btrfs subvolume
  EXPECT_TRUE(isDuplicateMount(listed, mount("/srv", "/dev/sdb1", 7)));
  EXPECT_FALSE(isDuplicateMount(listed, mount("/srv", "/dev/sdb1", 8)));
  // An empty device and a zero identifier match nothing.
  EXPECT_FALSE(isDuplicateMount(listed, mount("/srv", "", 0)));
}

// " /x" would sort before "/" by bytes, since a blank is 0x20 and a slash 0x2f, so root needs its
// own rule. The name starting with 0xc3 comes last only if bytes compare as unsigned.
TEST(StorageMountRules, RootFirstThenByteOrder) {
  std::vector<MountEntry> entries = {mount("/mnt/a", "", 0),
                                     mount("/home", "", 0),
                                     mount("/", "", 0),
                                     mount("/data", "", 0),
                                     mount("/\xc3\xa9t\xc3\xa9", "", 0),
                                     mount("/Data", "", 0),
                                     mount("/mnt", "", 0),
                                     mount(" /x", "", 0)};
  sortMountEntries(entries);
  std::vector<std::string> order;
  for (const auto& entry : entries) order.push_back(entry.mountPoint);
  EXPECT_EQ(order, (std::vector<std::string>{"/", " /x", "/Data", "/data", "/home", "/mnt",
                                             "/mnt/a", "/\xc3\xa9t\xc3\xa9"}));
}

// The hashed check keeps exactly what checking every listed entry keeps, in
// the same order, on a long table where mount points, devices and identifiers
// collide in every combination and "/" lines keep renaming the root device.
TEST(StorageMountRules, KeptMountsMatchTheListScan) {
  // Without a root entry, setRootDevice must leave the outcome unchanged, since the plain list
  // then ignores the renaming.
  for (bool withRoot : {true, false}) {
    // The fixed seed makes a failure repeatable, and both rounds draw the same sequence.
    std::uint64_t state = 12345;
    auto pick = [&](std::uint64_t range) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      // Takes the high bits, because the low bits of a generator modulo a power of two repeat
      // after short periods.
      return (state >> 33) % range;
    };
    KeptMounts kept;
    std::vector<MountEntry> listed;
    if (withRoot) {
      kept.keepRoot(mount("/", "", 5));
      listed.push_back(mount("/", "", 5));
    }
    for (int i = 0; i < 5000; ++i) {
      if (pick(50) == 0) {
        const std::string device = "/dev/d" + std::to_string(pick(400));
        kept.setRootDevice(device);
        // Overwriting the device frees the root's old name, unless another kept entry holds it
        // too. KeptMounts has to track that: if an entry holds /dev/d5 and root moves to /dev/d5
        // and on to /dev/d9, /dev/d5 is still taken.
        if (withRoot) listed.front().device = device;
        continue;
      }
      // The ranges are smaller than the 5000 rounds, so values recur often; about a quarter of
      // devices and identifiers are empty or zero and must not collide.
      const std::string point = "/m" + std::to_string(pick(2000));
      const std::string device = pick(4) == 0 ? "" : "/dev/d" + std::to_string(pick(4000));
      const std::uint64_t fsid = pick(4) == 0 ? 0 : pick(4000);
      MountEntry candidate = mount(point.c_str(), device.c_str(), fsid);
      // Decided before the candidate joins the list, or it would match itself.
      const bool duplicate = isDuplicateMount(listed, candidate);
      if (!duplicate) listed.push_back(candidate);
      EXPECT_EQ(kept.keep(candidate), !duplicate) << i;
    }
    std::vector<MountEntry> entries = kept.take();
    ASSERT_EQ(entries.size(), listed.size());
    // Guards against a run in which nearly everything was refused and the comparison below would
    // prove little.
    ASSERT_GT(listed.size(), 100u);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(entries[i].mountPoint, listed[i].mountPoint) << i;
      EXPECT_EQ(entries[i].device, listed[i].device) << i;
      EXPECT_EQ(entries[i].fsid, listed[i].fsid) << i;
    }
  }
}

}  // namespace
}  // namespace vantrel
