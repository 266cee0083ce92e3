// SPDX-License-Identifier: MIT
// The storage snapshot end to end: the statfs fixture, and a fake mount table
// whose mount points are real directories measured with statvfs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/record_widths.h"

namespace vantrel::test {
namespace {

// Runs the program's storage snapshot on a fixture tree and compares its records with sizes the
// test measures itself. The test class writes an uptime and, where wanted, a mount table into the
// tree, and its environment map steers the root path and the statfs fixture. Records are split
// into fields so that tests can look at mount points or sizes alone. Tests about several file
// systems link to /dev/shm and skip themselves when it is not separate from the tree. The sample
// value in this header is the uptime that SetUp writes.
const std::string kHead = "schema\tactivity-storage\t1\nsample\t812.50\n";

struct Filesystem {
  std::uint64_t totalBytes = 0;
  unsigned long fsid = 0;
};

// Empty when the path cannot be measured or has no blocks, as with /proc. Callers must test the
// result before using it.
std::optional<Filesystem> measured(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0 || info.f_blocks == 0) return std::nullopt;
  // f_blocks counts in units of f_frsize; f_bsize steps in only when that is 0.
  std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  return Filesystem{info.f_blocks * unit, info.f_fsid};
}

// The mount table writes blanks, tabs, line feeds and backslashes as octal escapes.
std::string escaped(const std::string& path) {
  // One pass over the characters, so the backslashes of the escapes are not escaped again: "my
  // disk" becomes "my\040disk".
  std::string out;
  for (char c : path) {
    if (c == ' ') {
      out += "\\040";
    } else if (c == '\t') {
      out += "\\011";
    } else if (c == '\n') {
      out += "\\012";
    } else if (c == '\\') {
      out += "\\134";
    } else {
      out += c;
    }
  }
  return out;
}

// gtest creates a new object for each test, so trees and environments do not carry over from one
// test to another.
class StorageSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.apply("proc/uptime: 812.50 1600.00\\n");
    env = fixtureEnvironment(tree);
  }

  // Mount table lines; "@" stands for the fixture tree's root.
  void mountTable(const std::vector<std::string>& table) {
    std::string content;
    // A copy of the line, because the placeholder is replaced in it.
    for (std::string line : table) {
      // The root ends up inside a mount table field, so it needs the same escapes as any other
      // path there.
      const std::string root = escaped(tree.root());
      // The search goes on after the inserted root, so an "@" within the root path itself is not
      // expanded again.
      for (std::size_t at = line.find('@'); at != std::string::npos;
           at = line.find('@', at + root.size()))
        line.replace(at, 1, root);
      content += line + "\n";
    }
    tree.write("proc/mounts", content);
  }

  // The storage records, each split into its fields after the tag.
  std::vector<std::vector<std::string>> records() {
    RunResult result = run("--activity-storage", env);
    EXPECT_TRUE(wellFormed(result.out));
    EXPECT_EQ(result.out.substr(0, kHead.size()), kHead);
    std::vector<std::vector<std::string>> found;
    auto output = lines(result.out);
    // The first two lines are the schema and the sample, already compared as the header.
    for (std::size_t i = 2; i < output.size(); ++i) {
      auto record = fields(output[i]);
      EXPECT_EQ(record.size(), recordWidth("storage")) << output[i];
      EXPECT_EQ(record[0], "storage");
      // The width is checked with the tag still present. Afterwards field 0 is the mount point, 1
      // the total, 2 the used and 3 the available bytes.
      record.erase(record.begin());
      found.push_back(record);
    }
    return found;
  }

  std::vector<std::string> mountPoints() {
    std::vector<std::string> points;
    for (const auto& record : records()) points.push_back(record[0]);
    return points;
  }

  // A directory on another file system than the tree, through a link: the
  // tree's directories all share one statvfs identifier.
  bool linkToOtherFilesystem(const std::string& name) {
    auto here = measured(tree.root());
    auto shm = measured("/dev/shm");
    // False also when either side cannot be measured. Callers then skip, because two directories
    // with the same identifier would be merged as duplicates.
    if (!here || !shm || here->fsid == shm->fsid) return false;
    tree.symlink(name, "/dev/shm");
    return true;
  }

  FixtureTree tree;
  // Tests change entries here between runs; each run gets the map as it stands at that moment.
  std::map<std::string, std::string> env;
};

TEST_F(StorageSnapshot, FixtureFileReplacesMountTableAndStatvfs) {
  // These lines are sorted on output but not filtered by the mount rules: /boot appears, and /home
  // appears twice in its given order. In /wide, 4096 times 2^63 stops at the largest 64-bit value.
  // The line starting with "#" and those without a usable unit or total give no record.
  tree.write("statfs",
             "/home 4096 1000 250 200\n"
             "4096 100 40 30\n"
             "/data 4096 100 200 300\n"
             "/mnt/a 512 10 5 5 ignored fields\n"
             "/boot 4096 10 1 1\n"
             "# mount unit total free available\n"
             "/zero-unit 0 100 1 1\n"
             "/zero-total 4096 0 0 0\n"
             "/few 4096 100\n"
             "/past-64-bits 4096 18446744073709551616 1 1\n"
             "/bad-free 4096 100 -1 x\n"
             "/wide 4096 9223372036854775808 0 0\n"
             "\n"
             "/home 1024 10 0 0");
  // A valid mount table is present as well, to show that it is ignored once the fixture path is
  // set.
  mountTable({"/dev/vda / ext4 rw 0 0", "/dev/vdb @ ext4 rw 0 0"});
  env["ZORVIK_SYSTEM_STATS_STATFS_FIXTURE_PATH"] = tree.path("statfs");
  EXPECT_EQ(run("--activity-storage", env).out,
            kHead +
                "storage\t/\t409600\t245760\t122880\n"
                "storage\t/bad-free\t409600\t409600\t0\n"
                "storage\t/boot\t40960\t36864\t4096\n"
                "storage\t/data\t409600\t0\t409600\n"
                "storage\t/home\t4096000\t3072000\t819200\n"
                "storage\t/home\t10240\t10240\t0\n"
                "storage\t/mnt/a\t5120\t2560\t2560\n"
                "storage\t/wide\t18446744073709551615\t18446744073709551615\t0\n");
  // Opening a FIFO that has no writer normally blocks, so this case would hang if the file were
  // opened like a regular one.
  ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0600), 0);
  for (const char* unreadable : {"missing", "proc", "fifo"}) {
    env["ZORVIK_SYSTEM_STATS_STATFS_FIXTURE_PATH"] = tree.path(unreadable);
    // An unreadable fixture gives no records at all; there is no return to the mount table or the
    // root entry.
    EXPECT_EQ(run("--activity-storage", env).out, kHead) << unreadable;
  }
}

TEST_F(StorageSnapshot, RootEntryIsMeasuredThroughTheRootPathAndNamedSlash) {
  auto here = measured(tree.root());
  ASSERT_TRUE(here);
  auto found = records();  // no mount table at all
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0][0], "/");
  EXPECT_EQ(found[0][1], std::to_string(here->totalBytes));
  // Used and available space can change between the two measurements, so they are only held
  // against the total.
  EXPECT_LE(std::stoull(found[0][2]), here->totalBytes);
  EXPECT_LE(std::stoull(found[0][3]), here->totalBytes);

  // Needs two different totals, or a match would not tell which path was measured.
  if (auto shm = measured("/dev/shm"); shm && shm->totalBytes != here->totalBytes) {
    env["ZORVIK_SYSTEM_STATS_ROOT_PATH"] = "/dev/shm";
    found = records();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0][0], "/");
    EXPECT_EQ(found[0][1], std::to_string(shm->totalBytes));
  }
  // A root path that cannot be measured gives no entry, and "/" lines are ignored.
  mountTable({"/dev/vda / ext4 rw 0 0"});
  // The first path does not exist, and the second exists but reports no blocks.
  for (const char* root : {"/nonexistent-root", "/proc"}) {
    env["ZORVIK_SYSTEM_STATS_ROOT_PATH"] = root;
    EXPECT_TRUE(records().empty()) << root;
  }
}

TEST_F(StorageSnapshot, UnreadableMountTableGivesTheRootEntryOnly) {
  // A directory in place of the table cannot be read as a file, and only the root entry is left.
  tree.mkdir("proc/mounts");
  EXPECT_EQ(mountPoints(), (std::vector<std::string>{"/"}));
  // A FIFO without a writer must not block the snapshot, nor must an endless
  // device keep it reading.
  tree.remove("proc/mounts");
  ASSERT_EQ(::mkfifo(tree.path("proc/mounts").c_str(), 0600), 0);
  EXPECT_EQ(mountPoints(), (std::vector<std::string>{"/"}));
  tree.remove("proc/mounts");
  // This device yields zero bytes without end and no line feed, so neither the end of the file nor
  // the end of a line would stop a reader.
  tree.symlink("proc/mounts", "/dev/zero");
  EXPECT_EQ(mountPoints(), (std::vector<std::string>{"/"}));
}

TEST_F(StorageSnapshot, OneRecordPerFileSystemByIdentifierOrDevice) {
  // These two directories share the tree's identifier, while media and usb below both lead to
  // /dev/shm and share the other one.
  tree.apply("data/\nhome/\n");
  if (!linkToOtherFilesystem("media") || !linkToOtherFilesystem("usb"))
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  const std::string root = tree.root();
  // In the first case /data has the root's identifier and media its device, so only usb stays.
  // Without a "/" line media is kept, and usb then repeats its identifier. With two "/" lines the
  // later device counts, so the older name is free for usb. Without a root entry home comes before
  // data on the tree's file system and usb before media on the other; the ignored "/" line does
  // not reserve /dev/vda.
  struct Case {
    const char* what;
    const char* rootPath;  // nullptr: the tree
    std::vector<std::string> table;
    std::vector<std::string> expected;
  } cases[] = {
      {"same identifier as the root, then the root's device",
       nullptr,
       {"/dev/vda / ext4 rw,relatime 0 0", "/dev/vdb @/data ext4 rw 0 0",
        "/dev/vda @/media vfat rw 0 0", "/dev/sdb1 @/usb vfat rw 0 0"},
       {"/", root + "/usb"}},
      {"without a \"/\" line the root has no device",
       nullptr,
       {"/dev/vda @/media btrfs rw 0 0", "/dev/sdb1 @/usb vfat rw 0 0"},
       {"/", root + "/media"}},
      {"the last \"/\" line names the root's device",
       nullptr,
       {"/dev/mapper/old / ext4 rw 0 0", "/dev/vda / ext4 rw 0 0", "/dev/vda @/media vfat rw 0 0",
        "/dev/mapper/old @/usb vfat rw 0 0"},
       {"/", root + "/usb"}},
      {"without a root entry the first mount of each file system wins",
       "/nonexistent-root",
       {"/dev/vda / ext4 rw 0 0", "/dev/vdb @/home xfs rw 0 0", "/dev/vdc @/data ext4 rw 0 0",
        "/dev/vda @/usb vfat rw 0 0", "/dev/vdb @/media ext4 rw 0 0"},
       {root + "/home", root + "/usb"}},
  };
  for (const auto& c : cases) {
    // Set for each case, so a path from an earlier one does not stay in force.
    env["ZORVIK_SYSTEM_STATS_ROOT_PATH"] = c.rootPath != nullptr ? c.rootPath : root;
    mountTable(c.table);
    EXPECT_EQ(mountPoints(), c.expected) << c.what;
  }
}

TEST_F(StorageSnapshot, MountsThatHoldNoUserDataAreSkipped) {
  tree.apply("proc-link -> /proc\n");
  if (!linkToOtherFilesystem("media")) GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  // The lines fail by type, spelling of the type, a missing type, the bind option, an excluded
  // mount point, no blocks behind the link, or a path that does not exist. "nobind" is a different
  // option from "bind", so that line passes, and the last line repeats its mount point and adds
  // nothing.
  mountTable({
      "tmpfs @/media tmpfs rw,nosuid 0 0",
      "overlay @/media overlay rw,lowerdir=/a 0 0",
      "/dev/sdb1 @/media EXT4 rw 0 0",
      "/dev/sdb1 @/media",
      "/dev/sdb1 @/media vfat rw,bind 0 0",
      "/dev/sdb1 /dev/shm ext4 rw 0 0",
      "/dev/sdb1 @/proc-link ext4 rw 0 0",
      "/dev/sdb1 @/missing ext4 rw 0 0",
      "# a comment",
      "",
      "/dev/sdb1 @/media vfat rw,nobind 0 0",
      "/dev/sdb2 @/media ext4 rw 0 0",
  });
  auto found = records();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0][0], "/");
  EXPECT_EQ(found[1][0], tree.root() + "/media");
  // The link is followed for the size but keeps its own path as the mount point. The result can be
  // dereferenced because linkToOtherFilesystem has already measured this path.
  EXPECT_EQ(found[1][1], std::to_string(measured("/dev/shm")->totalBytes));
}

TEST_F(StorageSnapshot, EscapedMountPointsAreDecodedAndMadeFieldSafe) {
  // The directories lie on the tree's own file system, so with a root entry they would be dropped
  // as its duplicates.
  env["ZORVIK_SYSTEM_STATS_ROOT_PATH"] = "/nonexistent-root";
  struct Case {
    std::string directory;
    // The name after cleaning: tabs and line feeds become blanks and a blank at the end is cut, so
    // "end" followed by a tab is reported as "end". Backslashes stay as they are.
    std::string reported;
  } cases[] = {
      {"my disk", "my disk"},         {"tab\there", "tab here"}, {"line\nbreak", "line break"},
      {"back\\slash", "back\\slash"}, {"end\t", "end"},
  };
  for (const auto& c : cases) {
    tree.mkdir(c.directory);
    mountTable({"/dev/sdb1 " + escaped(tree.root() + "/" + c.directory) + " ext4 rw 0 0"});
    auto found = records();
    ASSERT_EQ(found.size(), 1u) << c.reported;
    EXPECT_EQ(found[0][0], tree.root() + "/" + c.reported);
    // Cleaning applies only to the printed name. The file system has to be measured through the
    // decoded one, since a path with "tab here" does not exist and would give no record.
    EXPECT_EQ(found[0][1], std::to_string(measured(tree.root())->totalBytes));
    tree.remove(c.directory);
  }
}

TEST(StorageLive, RealMountTableGivesWellFormedRecordsWithRootFirst) {
  RunResult result = run("--activity-storage", {});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(wellFormed(result.out));
  auto output = lines(result.out);
  // The header takes two lines, so a third means at least one storage record.
  ASSERT_GE(output.size(), 3u);
  EXPECT_EQ(output[0], "schema\tactivity-storage\t1");
  for (std::size_t i = 2; i < output.size(); ++i) {
    auto record = fields(output[i]);
    ASSERT_EQ(record.size(), recordWidth("storage")) << output[i];
    EXPECT_EQ(record[0], "storage");
    // Compares two truth values: the record at index 2 must be "/", and no later record may be.
    EXPECT_EQ(record[1] == "/", i == 2) << output[i];
    // The tag has not been removed here, so total, used and available are fields 2, 3 and 4.
    EXPECT_LE(std::stoull(record[3]), std::stoull(record[2])) << output[i];
    EXPECT_LE(std::stoull(record[4]), std::stoull(record[2])) << output[i];
  }
}

}  // namespace
}  // namespace vantrel::test
