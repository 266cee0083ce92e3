// SPDX-License-Identifier: MIT
// The system snapshot end to end: fixture trees in the kernel's current and
// older forms, a kernel without pressure stall information, disks that come
// and go under a reader, the mounts' inodes, and the files a reader holds on
// the real proc and sys file systems.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/harness.h"
#include "support/record_widths.h"

namespace vantrel::test {
namespace {

// Runs the built binary and compares its system snapshot with the files it was pointed at. Most
// tests start from one tree describing a current kernel, change a few of its files and take a new
// snapshot, either from a fresh run or from a reader that stays alive between requests. The shared
// helper checks that a run ended cleanly and then returns its output for closer checks. The last
// test uses the machine's own proc and sys and looks at which files the reader keeps open.
std::string snapshotOf(const std::map<std::string, std::string>& env) {
  RunResult result = run("--activity-system", env);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(wellFormed(result.out)) << result.out;
  return result.out;
}

// Every line but the framing ones has the width its tag has.
void expectWidths(const std::string& out) {
  for (const std::string& line : lines(out)) {
    const auto parts = fields(line);
    // recordWidth counts the tag as a field, as fields() does. An unknown tag gives 0, which no
    // line can match, so a new record fails here until it is added to the table.
    EXPECT_EQ(parts.size(), recordWidth(parts[0])) << line;
  }
}

// A current kernel: ten CPU columns, all four pressure files, 17 disk
// columns; a partition, a loop device and a device-mapper volume that are not
// listed, and the loopback interface that is not either.
const char* const kCurrentKernel = R"(
  proc/uptime: 350.47 234.90\n
  proc/loadavg: 0.52 1.07 2.30 3/512 4242\n
  proc/stat: cpu  10 1 5 100 4 2 3 7 8 9\ncpu0 5 0 2 50 2 1 1 3 4 5\nintr 120 0 9 0 111\nctxt 5000\nbtime 1798766005\nprocesses 777\nprocs_running 3\nprocs_blocked 1\nsoftirq 60 1 2 3 4 50\n
  proc/vmstat: nr_free_pages 1401696\npgfault 987654\npgmajfault 321\npswpin 0\npswpout 2\noom_kill 1\n
  proc/pressure/cpu: some avg10=0.12 avg60=0.05 avg300=0.01 total=1234567\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n
  proc/pressure/memory: some avg10=1.50 avg60=0.75 avg300=0.25 total=42\nfull avg10=1.00 avg60=0.50 avg300=0.20 total=40\n
  proc/pressure/io: some avg10=0.00 avg60=0.11 avg300=0.19 total=1744994\nfull avg10=0.00 avg60=0.10 avg300=0.18 total=1555592\n
  proc/pressure/irq: full avg10=0.00 avg60=0.00 avg300=0.00 total=7\n
  proc/net/dev: Inter-|   Receive |  Transmit\n face |bytes packets errs drop fifo frame compressed multicast|bytes packets errs drop fifo colls carrier compressed\n    lo: 3267 29 0 0 0 0 0 0 3267 29 0 0 0 0 0 0\n  eth0: 13039642 405 1 2 3 4 5 6 24546 286 7 8 9 10 11 12\n
  sys/class/block/sda/device/uevent:
  sys/class/block/sda/stat: 33998 11100 2887018 4620 44114 44475 3184592 8136 0 7472 16120 46819 165 1098592 3211 4803 152\n
  sys/class/block/sda1/partition: 1\n
  sys/class/block/sda1/device/uevent:
  sys/class/block/sda1/stat: 1 2 3 4 5 6 7 8 9 10 11\n
  sys/class/block/loop0/device/uevent:
  sys/class/block/loop0/stat: 1 2 3 4 5 6 7 8 9 10 11\n
  sys/class/block/dm-0/stat: 1 2 3 4 5 6 7 8 9 10 11\n
  statfs: /home 4096 1000 250 200 65536 60000 0 ext4 /dev/sda2\n/srv 4096 1000 250 200 0 0 1 btrfs /dev/sdb\n4096 100 40 30\n
)";

// Each test gets a new object and so a new tree, and its edits do not reach the other tests. A
// reader started in a test body ends before the tree below it is removed.
class SystemSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.apply(kCurrentKernel);
    env = fixtureEnvironment(tree);
    // fixtureEnvironment does not set this one. It makes the figures for the mounts come from a
    // file in the tree, so the expected lines do not depend on the machine's disks.
    env["ZORVIK_SYSTEM_STATS_STATFS_FIXTURE_PATH"] = tree.path("statfs");
  }
  FixtureTree tree;
  std::map<std::string, std::string> env;
};

TEST_F(SystemSnapshot, CurrentKernelEveryValueAsTheFilesHaveIt) {
  const std::string out = snapshotOf(env);
  // Comparing the whole text also fixes the order of the records and shows that lo, sda1, loop0
  // and dm-0 are left out. For eth0 the byte counts and both compressed columns are missing: from
  // 13039642 405 1 2 3 4 5 6 the record keeps 405 1 2 3 4 6. The statfs line without a path
  // becomes the storage line for /, with zeros and empty fields for what it lacks.
  EXPECT_EQ(out,
            "schema\tactivity-system\t1\n"
            "sample\t350.47\n"
            "load\t0.52\t1.07\t2.30\t3\t512\t4242\n"
            "cpu-modes\tcpu\t10\t1\t5\t100\t4\t2\t3\t7\t8\t9\n"
            "cpu-modes\tcpu0\t5\t0\t2\t50\t2\t1\t1\t3\t4\t5\n"
            "kernel-value\tstat\tintr\t120\n"
            "kernel-value\tstat\tctxt\t5000\n"
            "kernel-value\tstat\tbtime\t1798766005\n"
            "kernel-value\tstat\tprocesses\t777\n"
            "kernel-value\tstat\tprocs_running\t3\n"
            "kernel-value\tstat\tprocs_blocked\t1\n"
            "kernel-value\tstat\tsoftirq\t60\n"
            "kernel-value\tvmstat\tnr_free_pages\t1401696\n"
            "kernel-value\tvmstat\tpgfault\t987654\n"
            "kernel-value\tvmstat\tpgmajfault\t321\n"
            "kernel-value\tvmstat\tpswpin\t0\n"
            "kernel-value\tvmstat\tpswpout\t2\n"
            "kernel-value\tvmstat\toom_kill\t1\n"
            "pressure\tcpu\tsome\t0.12\t0.05\t0.01\t1234567\n"
            "pressure\tcpu\tfull\t0.00\t0.00\t0.00\t0\n"
            "pressure\tmemory\tsome\t1.50\t0.75\t0.25\t42\n"
            "pressure\tmemory\tfull\t1.00\t0.50\t0.20\t40\n"
            "pressure\tio\tsome\t0.00\t0.11\t0.19\t1744994\n"
            "pressure\tio\tfull\t0.00\t0.10\t0.18\t1555592\n"
            "pressure\tirq\tfull\t0.00\t0.00\t0.00\t7\n"
            "network-detail\teth0\t405\t1\t2\t3\t4\t6\t286\t7\t8\t9\t10\t11\n"
            "disk-detail\tsda\t33998\t11100\t2887018\t4620\t44114\t44475\t3184592\t8136\t0\t7472\t"
            "16120\t46819\t165\t1098592\t3211\t4803\t152\n"
            "storage-detail\t/\t0\t0\t0\t\t\n"
            "storage-detail\t/home\t65536\t60000\t0\text4\t/dev/sda2\n"
            "storage-detail\t/srv\t0\t0\t1\tbtrfs\t/dev/sdb\n");
  // The storage line for / ends in two empty fields, and these must still count towards its width.
  expectWidths(out);
}

TEST_F(SystemSnapshot, OlderKernelsShorterLinesAndNoPressureFiles) {
  // Before 2.6.24 no guest columns, before 4.18 no discard columns; a kernel
  // built without pressure stall information has no pressure directory.
  tree.write("proc/stat", "cpu  10 1 5 100 4 2 3 7\ncpu0 5 0 2 50 2 1 1\nctxt 5000\n");
  // The kernel pads these numbers with blanks, so the line starts with some.
  tree.write("sys/class/block/sda/stat", "  33998 11100 2887018 4620 44114 44475 3184592 8136 0 7472 16120\n");
  // The first two lines stand where the kernel has its headings. The numbers 1 to 16 show which
  // columns are used: 1, 7, 9 and 16 are absent from the expected record.
  tree.write("proc/net/dev", "h\nh\n eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
  tree.remove("proc/pressure");
  const std::string out = snapshotOf(env);
  const auto all = lines(out);
  // The cpu line has eight numbers and gets two times -1, the cpu0 line has seven and gets three.
  // The disk line has eleven of seventeen and gets six.
  std::vector<std::string> wanted = {
      "cpu-modes\tcpu\t10\t1\t5\t100\t4\t2\t3\t7\t-1\t-1",
      "cpu-modes\tcpu0\t5\t0\t2\t50\t2\t1\t1\t-1\t-1\t-1",
      "kernel-value\tstat\tctxt\t5000",
      "network-detail\teth0\t2\t3\t4\t5\t6\t8\t10\t11\t12\t13\t14\t15",
      "disk-detail\tsda\t33998\t11100\t2887018\t4620\t44114\t44475\t3184592\t8136\t0\t7472\t16120"
      "\t-1\t-1\t-1\t-1\t-1\t-1"};
  // Whole lines are looked up, so a record with extra or missing fields is not found. The rest of
  // the output, unchanged from the current kernel, is not compared again.
  for (const std::string& line : wanted)
    EXPECT_NE(std::find(all.begin(), all.end(), line), all.end()) << line << "\n" << out;
  EXPECT_EQ(out.find("pressure\t"), std::string::npos);
  // 4.18 to 5.4: discards but no flushes.
  tree.write("sys/class/block/sda/stat", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n");
  // Fifteen numbers leave two to fill in. The line feed in the searched text makes sure that
  // nothing follows them.
  EXPECT_NE(snapshotOf(env).find("disk-detail\tsda\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\t14\t15"
                                 "\t-1\t-1\n"),
            std::string::npos);
  // This checks the first snapshot, from the shorter lines: columns a kernel lacks must be written
  // as -1 and not left out.
  expectWidths(out);
}

TEST_F(SystemSnapshot, PressureFilesThatFailToReadGiveNoRecords) {
  // psi=0 on the kernel's command line: the files are there, but reading
  // them fails (EOPNOTSUPP); a directory in their place fails the read too.
  for (const char* resource : {"cpu", "memory", "io"}) {
    // The file has to go first, as a directory cannot be created over it. Opening a directory for
    // reading works and the read then fails, which is the same order of events as with psi=0.
    tree.remove(std::string("proc/pressure/") + resource);
    tree.mkdir(std::string("proc/pressure/") + resource);
  }
  // This file can be read but holds nothing usable: the first line is no pressure line, and the
  // second lacks avg300.
  tree.write("proc/pressure/irq", "garbage\nfull avg10=0.00 avg60=0.00 total=1\n");
  const std::string out = snapshotOf(env);
  EXPECT_EQ(out.find("pressure\t"), std::string::npos) << out;
  // The failed reads must cost only the pressure records; what comes after them is still written.
  EXPECT_NE(out.find("network-detail\teth0"), std::string::npos);
}

TEST_F(SystemSnapshot, NothingToReadGivesTheFramingLinesOnly) {
  FixtureTree empty;
  empty.apply("proc/\nsys/\n");
  // Built afresh rather than copied from env, so the statfs file is not set here.
  auto bare = fixtureEnvironment(empty);
  // The root setting would otherwise name the tree itself, an existing directory that could give a
  // storage line for /.
  bare["ZORVIK_SYSTEM_STATS_ROOT_PATH"] = "/nonexistent-root";
  // Without an uptime file the sample line carries 0.
  EXPECT_EQ(snapshotOf(bare), "schema\tactivity-system\t1\nsample\t0\n");
}

TEST_F(SystemSnapshot, AReaderListsTheDisksOfEachRequest) {
  ReaderSession reader({"--activity-reader"}, env);
  // Each call sends a new request to the same process, so a list of disks remembered from an
  // earlier request would show up as a wrong result.
  auto disks = [&] {
    std::vector<std::string> names;
    for (const std::string& line : lines(reader.request("system", "system")))
      if (line.rfind("disk-detail\t", 0) == 0) names.push_back(fields(line)[1]);
    return names;
  };
  EXPECT_EQ(disks(), (std::vector<std::string>{"sda"}));
  tree.apply(R"(
    sys/class/block/nvme0n1/device/uevent:
    sys/class/block/nvme0n1/stat: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n
  )");
  // The new disk comes first although it was added last: the names are in sorted order, not in
  // order of arrival.
  EXPECT_EQ(disks(), (std::vector<std::string>{"nvme0n1", "sda"}));
  // The whole directory goes, as when a disk is unplugged, while the reader has already read files
  // in it.
  tree.remove("sys/class/block/sda");
  EXPECT_EQ(disks(), (std::vector<std::string>{"nvme0n1"}));
  EXPECT_EQ(reader.finish().status, 0);
}

TEST_F(SystemSnapshot, MountTableInodesAndTypesFromTheSameStatvfs) {
  // Without this setting the figures come from a real statvfs call, which the test repeats for
  // itself below.
  env.erase("ZORVIK_SYSTEM_STATS_STATFS_FIXTURE_PATH");
  // Two mounts are listed but one storage line is expected: the proc file system gives none.
  tree.write("proc/mounts", "/dev/vda / ext4 rw,relatime 0 0\nproc /proc proc rw 0 0\n");
  struct statvfs here {};
  // The root setting is the tree's own directory, so the mount / is measured there and this call
  // sees the same file system.
  ASSERT_EQ(::statvfs(tree.root().c_str(), &here), 0);
  std::vector<std::string> storage;
  for (const std::string& line : lines(snapshotOf(env)))
    if (line.rfind("storage-detail\t", 0) == 0) storage.push_back(line);
  ASSERT_EQ(storage.size(), 1u);
  const auto parts = fields(storage[0]);
  EXPECT_EQ(parts[1], "/");
  // The free count moves with whatever else writes there; the total does not.
  EXPECT_EQ(parts[2], std::to_string(here.f_files));
  // The flag is compared with what statvfs reports, not with the rw in the mount table. The type
  // and the device, in contrast, are the table's words, whatever file system the tree is really
  // on.
  EXPECT_EQ(parts[4], (here.f_flag & ST_RDONLY) != 0 ? "1" : "0");
  EXPECT_EQ(parts[5], "ext4");
  EXPECT_EQ(parts[6], "/dev/vda");
}

// The descriptors of a process that lead to files below prefix.
std::set<std::string> heldBelow(pid_t pid, const std::string& prefix) {
  // Being a set, this counts paths and not descriptors: two descriptors on the same file appear
  // once.
  std::set<std::string> held;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  // A process whose descriptors cannot be listed gives an empty set, so the checks that expect a
  // file to be held fail.
  if (fds == nullptr) return held;
  while (dirent* entry = ::readdir(fds)) {
    char target[4096];
    const std::string link = dir + "/" + entry->d_name;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    // The entries . and .. are directories and not links, so readlink fails on them and they are
    // skipped.
    if (length <= 0) continue;
    // readlink does not end the text with a zero byte, so the length it returns must be used.
    const std::string path(target, static_cast<std::size_t>(length));
    if (path.rfind(prefix, 0) == 0) held.insert(path);
  }
  ::closedir(fds);
  return held;
}

TEST(SystemReader, HoldsTheKernelFilesItReadsAgain) {
  ChildOptions options;
  options.args = {"--activity-reader"};
  // ChildProcess is used directly because the test needs the process ID. No settings are given, so
  // the reader uses its default paths.
  ChildProcess reader(options);
  std::optional<std::string> answer;
  // The second round makes the reader go back to its files, and the descriptors are looked at only
  // after that answer has arrived.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(reader.send("system\n"));
    answer = reader.readAnswer("system", std::chrono::seconds(10));
    ASSERT_TRUE(answer);
  }
  const std::set<std::string> proc = heldBelow(reader.pid(), "/proc/");
  for (const char* file : {"/proc/stat", "/proc/vmstat", "/proc/loadavg", "/proc/uptime"})
    EXPECT_EQ(proc.count(file), 1u) << file;
  // Pressure files are held where the kernel answers them.
  if (answer->find("\npressure\tcpu\t") != std::string::npos) {
    // A kernel may lack pressure information or refuse to give it, so this is checked only when
    // the answer has such a record.
    EXPECT_EQ(proc.count("/proc/pressure/cpu"), 1u);
  }
  // One held stat file per disk the snapshot lists.
  std::size_t disks = 0;
  // The comparison adds 1 for a line that starts with the tag and 0 for any other.
  for (const std::string& line : lines(*answer)) disks += line.rfind("disk-detail\t", 0) == 0;
  std::size_t heldStats = 0;
  // Entries in /sys/class/block are links, and the descriptors show the resolved path below
  // /sys/devices, so only the start and the ending /stat are compared.
  for (const std::string& path : heldBelow(reader.pid(), "/sys/"))
    heldStats += path.size() > 5 && path.compare(path.size() - 5, 5, "/stat") == 0;
  // Equality works both ways: a disk without a held file and a file held for an unlisted disk both
  // fail.
  EXPECT_EQ(heldStats, disks);
  reader.closeInput();
  // wait returns nothing if the reader does not end in time, and that is not equal to 0 either.
  EXPECT_EQ(reader.wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace vantrel::test
