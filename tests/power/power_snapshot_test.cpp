// SPDX-License-Identifier: MIT
// The process-power snapshot end to end, run as an ordinary user so that the
// power collector follows the path settings; and the rule that root does not.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>

#include "power/power_collector.h"
#include "support/harness.h"

namespace vantrel::test {
namespace {

// 9876.54 is the first field of the proc/uptime that SetUp writes, so an exact match also shows
// that the sample time came from the fixture.
const std::string kHead = "schema\tactivity-process-power\t1\nsample\t9876.54\n";
// Expected only at the end of a reader's answer; the one-shot output stops after its last record.
const std::string kEnd = "snapshot-end\tpower\n";

// A two-socket machine as sysfs shows it: zone directories below their control
// directory, each reachable from the class directory directly and through the
// control directory, with core, uncore and dram subzones, a platform zone and
// the memory-mapped interface for package 0.
constexpr const char* kTwoPackages = R"(
  sys/devices/virtual/powercap/intel-rapl/enabled: 1\n
  sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/name: package-0\n
  sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/energy_uj: 123456789\n
  sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/max_energy_range_uj: 262143328850\n
  sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/subsystem -> ../../../../../class/powercap
  sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/intel-rapl:0:0/name: core\n
  sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/intel-rapl:0:0/energy_uj: 5000\n
  sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/intel-rapl:0:1/name: uncore\n
  sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/intel-rapl:0:2/name: dram\n
  sys/devices/virtual/powercap/intel-rapl/intel-rapl:1/name: package-1\n
  sys/devices/virtual/powercap/intel-rapl/intel-rapl:1/energy_uj: 98765\n
  sys/devices/virtual/powercap/intel-rapl/intel-rapl:1/max_energy_range_uj: 262143328850\n
  sys/devices/virtual/powercap/intel-rapl/intel-rapl:2/name: psys\n
  sys/devices/virtual/powercap/intel-rapl/intel-rapl:2/energy_uj: 777\n
  sys/devices/virtual/powercap/intel-rapl-mmio/intel-rapl-mmio:0/name: package-0\n
  sys/devices/virtual/powercap/intel-rapl-mmio/intel-rapl-mmio:0/energy_uj: 123000000\n
  sys/devices/virtual/powercap/intel-rapl-mmio/intel-rapl-mmio:0/max_energy_range_uj: 262143328850\n
  sys/class/powercap/intel-rapl -> ../../devices/virtual/powercap/intel-rapl
  sys/class/powercap/intel-rapl:0 -> ../../devices/virtual/powercap/intel-rapl/intel-rapl:0
  sys/class/powercap/intel-rapl:0:0 -> ../../devices/virtual/powercap/intel-rapl/intel-rapl:0/intel-rapl:0:0
  sys/class/powercap/intel-rapl:1 -> ../../devices/virtual/powercap/intel-rapl/intel-rapl:1
  sys/class/powercap/intel-rapl:2 -> ../../devices/virtual/powercap/intel-rapl/intel-rapl:2
  sys/class/powercap/intel-rapl-mmio -> ../../devices/virtual/powercap/intel-rapl-mmio
  sys/class/powercap/intel-rapl-mmio:0 -> ../../devices/virtual/powercap/intel-rapl-mmio/intel-rapl-mmio:0
)";

// Relative to the fixture root and ending in a slash, so that a zone name can be appended
// directly.
const std::string kZoneDir = "sys/devices/virtual/powercap/intel-rapl/";

// Builds one expected record. An empty energy or range still keeps its tab, so a counter that
// cannot be read gives an empty field and not a shorter record.
std::string package(const std::string& zone, const std::string& name, const std::string& energy,
                    const std::string& range) {
  return "package\t" + zone + "\t" + name + "\t" + energy + "\t" + range + "\n";
}

// gtest builds a new fixture object for each test, so the tree and the environment start fresh
// every time. snapshot() sees the tree as it is at the moment of the call, so a test has to make
// its changes first.
class PowerSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);  // the fixture must be readable by nobody
    // In a description the escaped \n is a newline inside the file's content, while a real newline
    // ends the entry. A path ending in a slash makes an empty directory, here a class directory
    // without zones.
    tree.apply("proc/uptime: 9876.54 100.00\\n\nsys/class/powercap/");
    env = fixtureEnvironment(tree);
  }
  // Runs the collector once in a process of its own and returns its whole output. The status is
  // checked with EXPECT because ASSERT cannot be used in a function that returns a value; a failed
  // run therefore still hands its output to the comparison.
  std::string snapshot() {
    RunOptions options;
    options.args = {"--activity-process-power"};
    options.env = env;
    // When the tests run as root, the collector must not: it would ignore env and read the real
    // machine instead of the tree.
    options.asNobody = true;
    RunResult result = run(options);
    EXPECT_EQ(result.status, 0);
    return result.out;
  }

  FixtureTree tree;
  std::map<std::string, std::string> env;
};

// Zone intel-rapl:0 can be reached twice, through its own link and through the control directory,
// yet must give one record. Its memory-mapped twin has energy 123000000, so a wrong choice between
// the two would show; psys and the subzones must give nothing.
TEST_F(PowerSnapshot, OnePackageRecordPerSocket) {
  tree.apply(kTwoPackages);
  EXPECT_EQ(snapshot(), kHead + package("intel-rapl:0", "package-0", "123456789", "262143328850") +
                            package("intel-rapl:1", "package-1", "98765", "262143328850"));
}

// A twelve-socket machine: the kernel numbers the zones in hexadecimal, so
// packages 10 and 11 live in intel-rapl:a and intel-rapl:b, each with a
// memory-mapped twin and a core subzone that must not count.
TEST_F(PowerSnapshot, TwelvePackagesWithHexadecimalZoneIndices) {
  // The position in this string is the package number and the character is the kernel's index: i =
  // 11 gives zone intel-rapl:b, name package-11 and energy 1011.
  const char* const kIndex = "0123456789ab";
  std::string description;
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    const std::string index(1, kIndex[i]);
    const std::string zone = "intel-rapl:" + index;
    const std::string name = "package-" + std::to_string(i);
    const std::string energy = std::to_string(1000 + i);
    const std::string dir = kZoneDir + zone + "/";
    description += dir + "name: " + name + "\\n\n";
    description += dir + "energy_uj: " + energy + "\\n\n";
    description += dir + "max_energy_range_uj: 262143328850\\n\n";
    description += dir + zone + ":0/name: core\\n\n";
    // The link lies in sys/class/powercap, so ../../ leads to sys/ and the target must not repeat
    // that prefix; substr(4) cuts it off.
    description +=
        "sys/class/powercap/" + zone + " -> ../../" + dir.substr(4) + "\n";  // below sys/
    // The twin gets a name but no counters. If it were kept instead of the regular zone, both the
    // directory name and the empty fields would break the match.
    description += "sys/devices/virtual/powercap/intel-rapl-mmio/intel-rapl-mmio:" + index +
                   "/name: " + name + "\\n\n";
    description += "sys/class/powercap/intel-rapl-mmio:" + index +
                   " -> ../../devices/virtual/powercap/intel-rapl-mmio/intel-rapl-mmio:" + index +
                   "\n";
    // Records are expected in numeric order. Sorting the package names as text would put
    // package-10 before package-2 and fail here.
    expected += package(zone, name, energy, "262143328850");
  }
  tree.apply(description);
  EXPECT_EQ(snapshot(), kHead + expected);
}

// An empty class directory and a missing one must look the same: the two head lines and exit
// status 0, which snapshot() checks.
TEST_F(PowerSnapshot, NoZonesGiveJustSchemaAndSample) {
  EXPECT_EQ(snapshot(), kHead);
  tree.remove("sys/class/powercap");
  EXPECT_EQ(snapshot(), kHead);
}

TEST_F(PowerSnapshot, WhichDirectoriesCountAsPackages) {
  struct Case {
    const char* what;
    const char* description;  // below sys/class/powercap
    // The complete records expected after the head, in output order; an empty string means that no
    // directory of the case counts.
    std::string expected;
  } cases[] = {
      {"only the memory-mapped interface",
       "intel-rapl-mmio:0/name: package-0\\n\nintel-rapl-mmio:0/energy_uj: 10\\n",
       package("intel-rapl-mmio:0", "package-0", "10", "")},
      {"names in any case; a bare \"package\" is keyed by its number",
       "intel-rapl:1/name: Package-1\\n\nintel-rapl:0/name: PACKAGE\\n\n"
       "intel-rapl-mmio:0/name: package\\n",
       package("intel-rapl:0", "package", "", "") + package("intel-rapl:1", "package-1", "", "")},
      {"the smallest directory name among equals",
       "intel-rapl:3/name: package-0\\n\nintel-rapl:1/name: package-0\\n\n"
       "intel-rapl-mmio:0/name: package-0\\n",
       package("intel-rapl:1", "package-0", "", "")},
      {"names made field-safe", "intel-rapl:0/name: Package-0\\tX\\n",
       package("intel-rapl:0", "package-0 x", "", "")},
      {"subzones, platform zones, unnamed zones and bad directory names",
       "intel-rapl:0:0/name: package-0\\n\nintel-rapl:1/name: psys\\n\nintel-rapl:2/\n"
       "intel-rapl:3/name:\nintel-rapl:4/name: \\n\nintel-rapl:/name: package-5\\n\n"
       "intel-rapl:6A/name: package-6\\n\nintel-rapl:6g/name: package-6\\n\n"
       "intel-rapl:a:0/name: package-10\\n\nintel-rapl/name: package-7\\n\n"
       "intel-rapl:8: package-8\\n\nintel-rapl:9/name/\n",
       ""},
      {"no deeper than the entries of a control directory",
       "control/intel-rapl:0/name: package-0\\n\ncontrol/inner/intel-rapl:1/name: package-1\\n",
       package("intel-rapl:0", "package-0", "", "")},
  };
  for (const auto& c : cases) {
    // The directory is emptied between cases, as a zone left over from the case before would add a
    // record or win over an equal one.
    tree.remove("sys/class/powercap");
    tree.mkdir("sys/class/powercap");
    std::string description;
    std::string_view rest = c.description;
    // Puts the class directory before every line, so that intel-rapl:0/name becomes
    // sys/class/powercap/intel-rapl:0/name. The last line may lack its newline: find then gives
    // npos, substr takes all that is left, and the empty rest ends the loop.
    while (!rest.empty()) {
      std::size_t newline = rest.find('\n');
      description += "sys/class/powercap/" + std::string(rest.substr(0, newline)) + "\n";
      rest = newline == std::string_view::npos ? "" : rest.substr(newline + 1);
    }
    tree.apply(description);
    EXPECT_EQ(snapshot(), kHead + c.expected) << c.what;
  }
}

// Each case spoils at most one counter of package 0. The record itself, its other counter and
// package 1 must stay as they were. The limit is that of an unsigned 64-bit number:
// 18446744073709551615 is passed on, one more gives an empty field.
TEST_F(PowerSnapshot, CountersThatCannotBeReadGiveEmptyFields) {
  tree.apply(kTwoPackages);
  struct Case {
    const char* what;
    // Runs after the tree has been restored, so each change starts from the full two-package
    // machine and not from the case before.
    std::function<void()> change;
    std::string energy, range;
  } cases[] = {
      {"a directory",
       [&] {
         tree.remove(kZoneDir + "intel-rapl:0/energy_uj");
         tree.mkdir(kZoneDir + "intel-rapl:0/energy_uj");
       },
       "", "262143328850"},
      {"no permission", [&] { ::chmod(tree.path(kZoneDir + "intel-rapl:0/energy_uj").c_str(), 0); },
       "", "262143328850"},
      {"missing", [&] { tree.remove(kZoneDir + "intel-rapl:0/max_energy_range_uj"); }, "123456789",
       ""},
      {"not a number", [&] { tree.write(kZoneDir + "intel-rapl:0/energy_uj", "12 34\n"); }, "",
       "262143328850"},
      {"negative", [&] { tree.write(kZoneDir + "intel-rapl:0/energy_uj", "-1\n"); }, "",
       "262143328850"},
      {"past 64 bits",
       [&] { tree.write(kZoneDir + "intel-rapl:0/energy_uj", "18446744073709551616\n"); }, "",
       "262143328850"},
      {"empty", [&] { tree.write(kZoneDir + "intel-rapl:0/energy_uj", ""); }, "", "262143328850"},
      {"largest value",
       [&] { tree.write(kZoneDir + "intel-rapl:0/energy_uj", "18446744073709551615\n"); },
       "18446744073709551615", "262143328850"},
  };
  for (const auto& c : cases) {
    // Removed before it is written again, because the last change may have left a directory or a
    // file without permissions in place of a counter. Only this zone is ever changed, so the other
    // one can stay.
    tree.remove(kZoneDir + "intel-rapl:0");
    tree.apply(kTwoPackages);
    c.change();
    std::string out = snapshot();
    EXPECT_TRUE(wellFormed(out)) << c.what;
    EXPECT_EQ(out, kHead + package("intel-rapl:0", "package-0", c.energy, c.range) +
                       package("intel-rapl:1", "package-1", "98765", "262143328850"))
        << c.what;
  }
}

// The first request fixes the list of zones; later requests only read their counters again. A
// client can thus rely on the same records in every answer.
TEST_F(PowerSnapshot, ReaderKeepsTheZonesFoundFirstAndReadsCountersAfresh) {
  tree.apply(kTwoPackages);
  ReaderSession reader({"--activity-process-power-reader"}, env, true);
  EXPECT_EQ(reader.request("sample", "power"),
            kHead + package("intel-rapl:0", "package-0", "123456789", "262143328850") +
                package("intel-rapl:1", "package-1", "98765", "262143328850") + kEnd);

  // The counter wrapped, a zone appeared and another went away: the list stays.
  tree.write(kZoneDir + "intel-rapl:0/energy_uj", "42\n");
  // Package 3 must not show up in the second answer, while package 1, removed below, keeps its
  // record with both fields empty.
  tree.apply("sys/class/powercap/intel-rapl:3/name: package-3\\n");
  tree.remove(kZoneDir + "intel-rapl:1");
  // Neither line is the exact command, so neither may be answered. An answer would come ahead of
  // the next one or be left over for finish() to return.
  reader.send("samples\nsample now\n");
  // Blanks around the command are allowed, unlike extra words. The wrapped counter is reported as
  // it stands, 42, with no correction by the range.
  EXPECT_EQ(reader.request(" sample\t", "power"),
            kHead + package("intel-rapl:0", "package-0", "42", "262143328850") +
                package("intel-rapl:1", "package-1", "", "") + kEnd);
  RunResult rest = reader.finish();
  EXPECT_EQ(rest.out, "");
  EXPECT_EQ(rest.status, 0);
}

// Held as the kernel's files are, the two package zones swap names: each
// zone's counters are read from the zone its name names now.
TEST_F(PowerSnapshot, HeldCountersFollowTheZonesName) {
  tree.apply(kTwoPackages);
  // Both zones start with the same range. A different one here makes it visible whether the range
  // follows the swap as the energy does.
  tree.write(kZoneDir + "intel-rapl:1/max_energy_range_uj", "1000\n");
  SourcePaths paths;
  paths.procRoot = tree.path("proc");
  paths.sysRoot = tree.path("sys");
  // Counts the descriptors held on behalf of the collector below. Declared before it, so that it
  // is destroyed after it.
  DescriptorBudget budget;
  PowerCollector power(paths);
  power.holdKernelFiles({HeldRoot(true, budget), HeldRoot(true, budget)});
  // Hides the fixture's snapshot() on purpose: this one collector must live through all the calls,
  // as a new process each time would hold nothing from one call to the next.
  auto snapshot = [&] {
    std::ostringstream out;
    power.writeSnapshot(out);
    return out.str();
  };
  const std::string before = kHead +
                             package("intel-rapl:0", "package-0", "123456789", "262143328850") +
                             package("intel-rapl:1", "package-1", "98765", "1000");
  EXPECT_EQ(snapshot(), before);
  // Asked twice so that the second answer can come from files that are already held; it must equal
  // the first.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(budget.held(), 5u);  // uptime and two counters of each zone
  // An open descriptor stays with its file when the directory is renamed, so reading on from it
  // would still give 123456789 for intel-rapl:0. The expected 98765 requires noticing that the
  // path now leads to another file.
  ASSERT_TRUE(swapNames(tree, kZoneDir + "intel-rapl:0", kZoneDir + "intel-rapl:1"));
  // The names of the zones are those found first.
  const std::string after = kHead + package("intel-rapl:0", "package-0", "98765", "1000") +
                            package("intel-rapl:1", "package-1", "123456789", "262143328850");
  EXPECT_EQ(snapshot(), after);
  EXPECT_EQ(snapshot(), after);
}

TEST_F(PowerSnapshot, AsRootThePathSettingsAreIgnored) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root makes the power collector ignore the path settings";
  // The index makes this a valid package directory, while the rest of the name is unlike the
  // kernel's, so finding it in an output proves that the fixture was read.
  tree.apply(R"(
    sys/class/powercap/vantrel-fixture-zone:0/name: package-0\n
    sys/class/powercap/vantrel-fixture-zone:0/energy_uj: 1\n
  )");
  const std::string fixtureZone = package("vantrel-fixture-zone:0", "package-0", "1", "");
  // The counter-check: as an ordinary user the same tree does yield the zone, so its absence below
  // comes from running as root and not from a bad fixture.
  EXPECT_EQ(snapshot(), kHead + fixtureZone);
  RunResult asRoot = run("--activity-process-power", env);
  EXPECT_TRUE(wellFormed(asRoot.out));
  EXPECT_EQ(asRoot.out.find("vantrel-fixture-zone"), std::string::npos) << asRoot.out;
  // The uptime must come from the real proc file system too, not just the zones.
  EXPECT_EQ(asRoot.out.find("sample\t9876.54\n"), std::string::npos) << asRoot.out;
  // rfind with position 0 tests for a prefix. The records of the real machine depend on its
  // hardware, so only the fixed start can be compared.
  EXPECT_EQ(asRoot.out.rfind("schema\tactivity-process-power\t1\nsample\t", 0), 0u);
}

}  // namespace
}  // namespace vantrel::test
