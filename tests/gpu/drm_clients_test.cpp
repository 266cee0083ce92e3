// SPDX-License-Identifier: MIT
#include "gpu/drm_clients.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "support/harness.h"

namespace vantrel {
namespace {

using test::FixtureTree;

// Client records as the drivers write them, after the generic fdinfo lines.
constexpr const char* kAmdgpuClient =
    "pos:\t0\nflags:\t02100002\nmnt_id:\t24\nino:\t1053\n"
    "drm-driver:\tamdgpu\ndrm-client-id:\t7\ndrm-pdev:\t0000:03:00.0\npasid:\t32770\n"
    "drm-memory-vram:\t9 KiB\n"  // older key, not read
    "drm-resident-vram:\t2 KiB\ndrm-resident-gtt:\t3 MiB\ndrm-resident-cpu:\t0 KiB\n"
    "drm-engine-gfx:\t987 ns\ndrm-engine-compute:\t12 ns\n";

// The device address has a capital A, but parsed addresses come out in lower case, which lets it
// match a GPU listed as 0000:0a:00.0. The capacity line belongs to the engine named video and is
// not an engine of its own.
constexpr const char* kI915Client =
    "drm-driver:\ti915\ndrm-pdev:\t0000:0A:00.0\ndrm-client-id:\t41\n"
    "drm-engine-render:\t1500000 ns\ndrm-engine-video:\t200 ns\n"
    "drm-engine-capacity-video:\t2\n"
    "drm-resident-system0:\t512 KiB\ndrm-resident-local0:\t1 GiB\n";

// This driver reports cycles with a total instead of busy time. The last region has no unit, so
// its 8192 is taken as bytes.
constexpr const char* kXeClient =
    "drm-driver:\txe\ndrm-client-id:\t9\ndrm-pdev:\t0000:0a:00.0\n"
    "drm-cycles-rcs:\t50\ndrm-total-cycles-rcs:\t900\ndrm-engine-capacity-rcs:\t2\n"
    "drm-cycles-bcs:\t10\n"  // no total: no row
    "drm-resident-vram0:\t4 MiB\ndrm-resident-gtt:\t8192\n";

// One engine with busy time, cycles and a total. Its device name is no PCI address and is kept as
// written.
constexpr const char* kMsmClient =
    "drm-driver:\tmsm\ndrm-client-id:\t3\ndrm-pdev:\tmsm-gpu\n"
    "drm-engine-gpu:\t7000 ns\ndrm-cycles-gpu:\t400\ndrm-total-cycles-gpu:\t1000\n"
    "drm-maxfreq-gpu:\t800000000 Hz\ndrm-resident-memory:\t6 MiB\n";

// panfrost and msm give each engine's busy time and cycles, without a total.
constexpr const char* kPanfrostClient =
    "drm-driver:\tpanfrost\ndrm-client-id:\t14\n"
    "drm-engine-fragment:\t1846584880 ns\ndrm-cycles-fragment:\t1424359409\n"
    "drm-maxfreq-fragment:\t799999987 Hz\ndrm-curfreq-fragment:\t799999987 Hz\n"
    "drm-engine-vertex-tiler:\t71932239 ns\ndrm-cycles-vertex-tiler:\t52617357\n"
    "drm-maxfreq-vertex-tiler:\t799999987 Hz\ndrm-curfreq-vertex-tiler:\t799999987 Hz\n"
    "drm-total-memory:\t290 MiB\ndrm-shared-memory:\t0 MiB\ndrm-active-memory:\t226 MiB\n"
    "drm-resident-memory:\t36496 KiB\ndrm-purgeable-memory:\t128 KiB\n";

// std::to_string writes six decimals, so 100 becomes "100.000000". Zeros are cut back to the point
// first and the point afterwards, which keeps the zeros of the whole part: "100." and then "100",
// while 12.5 stays "12.5".
std::string number(double value) {
  std::string text = std::to_string(value);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

// Gives a row as device, client, engine, value, total cycles, capacity and kind. A total of -1
// means that the driver gave none, and capacity is 1 when none was given.
std::string describeRow(const EngineRow& row) {
  return row.pciDevice + " " + row.clientId + " " + row.engine + " " + number(row.value) + " " +
         number(row.totalCycles) + " " + number(row.capacity) + " " + row.kind;
}

// Puts a parsed sample into one comparable text. Engines pass through clientEngineRows, so the
// text shows the defaults filled in there and lacks engines that give no row; regions are listed
// directly, with the class isDeviceMemoryRegion assigns to them.
std::string describe(const DrmClientSample& sample) {
  std::string text = "client " + sample.clientId + " on " + sample.pciDevice + "\n";
  for (const EngineRow& row : clientEngineRows(sample)) text += describeRow(row) + "\n";
  for (const DrmRegionReading& region : sample.resident) {
    text += region.name + (isDeviceMemoryRegion(region.name) ? " vram " : " shared ") +
            number(region.bytes) + "\n";
  }
  return text;
}

// Covers unit scaling and region classes together: 3 MiB of gtt becomes 3145728 shared bytes, and
// 1 GiB of local0 becomes 1073741824 bytes of device memory. The i915 video engine shows a
// capacity of 2 and the render engine the default of 1.
TEST(DrmFdinfo, ParsesDriverRecords) {
  struct Case {
    const char* name;
    const char* text;
    const char* parsed;
  } cases[] = {
      {"amdgpu", kAmdgpuClient,
       "client 7 on 0000:03:00.0\n"
       "0000:03:00.0 7 gfx 987 -1 1 time\n0000:03:00.0 7 compute 12 -1 1 time\n"
       "vram vram 2048\ngtt shared 3145728\ncpu shared 0\n"},
      {"i915", kI915Client,
       "client 41 on 0000:0a:00.0\n"
       "0000:0a:00.0 41 render 1500000 -1 1 time\n0000:0a:00.0 41 video 200 -1 2 time\n"
       "system0 shared 524288\nlocal0 vram 1073741824\n"},
      {"xe", kXeClient,
       "client 9 on 0000:0a:00.0\n"
       "0000:0a:00.0 9 rcs 50 900 2 cycles\n"
       "vram0 vram 4194304\ngtt shared 8192\n"},
      {"msm: the later cycles line sets value and kind", kMsmClient,
       "client 3 on msm-gpu\nmsm-gpu 3 gpu 400 1000 1 cycles\nmemory shared 6291456\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(parseDrmFdinfo(c.text)), c.parsed) << c.name;
}

// A bad number does not drop its engine or region: the entry stays with value 0, total -1 or
// capacity 1. An unknown unit leaves the number unscaled, so 5 us reads as 5 and 3 KB as 3. An
// engine known just by its capacity or its total gives no row.
TEST(DrmFdinfo, BadValuesTakeTheirDefaults) {
  struct Case {
    const char* name;
    const char* text;
    const char* parsed;
  } cases[] = {
      {"unparsable numbers",
       "drm-client-id: 1\ndrm-pdev: p\ndrm-engine-a: lots ns\ndrm-engine-capacity-a: many\n"
       "drm-cycles-b: x\ndrm-total-cycles-b: y\ndrm-resident-r: z KiB\n",
       "client 1 on p\np 1 a 0 -1 1 time\np 1 b 0 -1 1 cycles\nr shared 0\n"},
      {"capacity not above 0, unknown units",
       "drm-client-id: 1\ndrm-pdev: p\ndrm-engine-a: 5 us\ndrm-engine-capacity-a: 0\n"
       "drm-resident-r: 3 KB\n",
       "client 1 on p\np 1 a 5 -1 1 time\nr shared 3\n"},
      {"units scale only resident memory and engine time",
       "drm-client-id: 1 KiB\ndrm-pdev: p MiB\ndrm-cycles-a: 5 KiB\ndrm-total-cycles-a: 9 MiB\n"
       "drm-engine-capacity-a: 2 GiB\n",
       "client 1 on p\np 1 a 5 9 2 cycles\n"},
      {"a later line replaces the earlier one; time after cycles",
       "drm-client-id: 1\ndrm-client-id: 2\ndrm-pdev: p\ndrm-cycles-a: 5\n"
       "drm-engine-a: 1 KiB\ndrm-resident-r: 1\ndrm-resident-r: 4\n",
       "client 2 on p\np 2 a 1024 -1 1 time\nr shared 4\n"},
      {"lines without a value, keys without colons or with two",
       "drm-client-id\ndrm-pdev 0000:01:00.0\r\ndrm-client-id:: 5\n\n   \n"
       "drm-engine-capacity-a: 3\ndrm-total-cycles-b: 7\n",
       "client  on 0000:01:00.0\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(parseDrmFdinfo(c.text)), c.parsed) << c.name;
}

// A cycles count is a share only of its total: an engine that gives its busy
// time and its cycles but no total keeps the time, whichever line comes last.
// With a total the later line decides, as for xe.
TEST(DrmFdinfo, TimeAndCyclesWithoutATotalKeepTheTime) {
  // None of these records names a device, so the expected rows begin with an empty field, seen as
  // a leading space. In the last case the total of 900 stays in the row although the kind is time.
  struct Case {
    const char* name;
    const char* text;
    const char* parsed;
  } cases[] = {
      {"panfrost", kPanfrostClient,
       "client 14 on \n 14 fragment 1846584880 -1 1 time\n 14 vertex-tiler 71932239 -1 1 time\n"
       "memory shared 37371904\n"},
      {"msm, time first",
       "drm-client-id: 3\ndrm-engine-gpu: 4000 ns\ndrm-cycles-gpu: 300\n"
       "drm-maxfreq-gpu: 800000000 Hz\n",
       "client 3 on \n 3 gpu 4000 -1 1 time\n"},
      {"msm, cycles first", "drm-client-id: 3\ndrm-cycles-gpu: 300\ndrm-engine-gpu: 4000 ns\n",
       "client 3 on \n 3 gpu 4000 -1 1 time\n"},
      {"time in KiB, cycles last, twice",
       "drm-client-id: 3\ndrm-engine-a: 1 KiB\ndrm-cycles-a: 5\ndrm-engine-a: 2 KiB\n"
       "drm-cycles-a: 6\n",
       "client 3 on \n 3 a 2048 -1 1 time\n"},
      {"a total, cycles last",
       "drm-client-id: 3\ndrm-engine-a: 7 ns\ndrm-cycles-a: 50\ndrm-total-cycles-a: 900\n",
       "client 3 on \n 3 a 50 900 1 cycles\n"},
      {"a total, time last",
       "drm-client-id: 3\ndrm-cycles-a: 50\ndrm-total-cycles-a: 900\ndrm-engine-a: 7 ns\n",
       "client 3 on \n 3 a 7 900 1 time\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(parseDrmFdinfo(c.text)), c.parsed) << c.name;
}

// Plain digit counters take a shortcut past strtod; every value must still be
// the double strtod gives, including integers that need more than 53 bits
// (ties round to even), and every other form must still reach strtod.
TEST(DrmFdinfo, CounterValuesAreTheDoublesStrtodGives) {
  struct Case {
    const char* text;
    double value;  // the engine's value; 0 is the default for unparsable text
  } cases[] = {
      {"0", 0.0},
      {"0000000000000000042", 42.0},                   // 19 digits
      {"9007199254740992", 9007199254740992.0},        // 2^53
      {"9007199254740993", 9007199254740992.0},        // 2^53 + 1: tie, to even
      {"9007199254740995", 9007199254740996.0},        // 2^53 + 3: tie, to even
      {"18014398509481987", 18014398509481988.0},      // 2^54 + 3: nearer above
      {"9223372036854775807", 9223372036854775808.0},  // 2^63 - 1
      {"9223372036854776832", 9223372036854775808.0},  // 2^63 + 1024: tie, to even
      {"9223372036854776833", 9223372036854777856.0},  // just above the tie
      {"9223372036854778880", 9223372036854779904.0},  // 2^63 + 3072: tie, to even
      {"9999999999999999999", 1e19},                   // largest with 19 digits
      // forms the shortcut leaves to strtod
      {"00000000000000000042", 42.0},                    // 20 digits
      {"18446744073709551616", 18446744073709551616.0},  // 2^64
      {"99999999999999999999", 1e20},
      {"+5", 5.0},
      {"-3", -3.0},
      {"0x10", 16.0},
      {"0x1p4", 16.0},
      {"1e3", 1000.0},
      {"12.5", 12.5},
      // what strtod rejects takes the default
      {"1e400", 0.0},
      {"nan", 0.0},
      {"0x", 0.0},
      {"5ns", 0.0},
  };
  for (const Case& c : cases) {
    // The value is read through a whole fdinfo line, so both the shortcut and the strtod path are
    // reached through the public parser.
    DrmClientSample sample = parseDrmFdinfo(std::string("drm-engine-e: ") + c.text + "\n");
    // Stops here if the engine is missing, since the next checks index the first one. Rejected
    // text still has to create an entry with value 0.
    ASSERT_EQ(sample.engines.size(), 1u) << c.text;
    EXPECT_EQ(*sample.engines[0].value, c.value) << c.text;
    char* end = nullptr;
    double reference = std::strtod(c.text, &end);
    // Checks the table itself against the library. Rows where strtod stops early, as at the x of
    // "0x" or the n of "5ns", or gives infinity or not-a-number, have no usable reference and rest
    // on the listed 0 alone.
    if (*end == '\0' && std::isfinite(reference)) {
      EXPECT_EQ(*sample.engines[0].value, reference) << c.text;
    }
  }
}

// Files naming many engines and regions keep each name once, with its last value.
TEST(DrmFdinfo, ManyEnginesAndRegionsKeepOneEntryPerName) {
  std::string text = "drm-client-id: 1\ndrm-pdev: p\n";
  constexpr int kNames = 200;
  // The second round repeats every name with a value one higher, so e7 gets 70 and then 71. A
  // parser that appended instead of replacing would end with 400 entries.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kNames; ++i) {
      const std::string value = std::to_string(i * 10 + round);
      text += "drm-engine-e" + std::to_string(i) + ": " + value + " ns\n";
      text += "drm-resident-r" + std::to_string(i) + ": " + value + "\n";
    }
  }
  // The capacity comes long after its engine's lines, so it has to be joined to the existing entry
  // by name and not to the latest one.
  text += "drm-engine-capacity-e150: 4\n";
  DrmClientSample sample = parseDrmFdinfo(text);
  // The sizes must be right before the loop below indexes both lists.
  ASSERT_EQ(sample.engines.size(), static_cast<std::size_t>(kNames));
  ASSERT_EQ(sample.resident.size(), static_cast<std::size_t>(kNames));
  // Entries keep the order in which their names first appeared, so index i holds name i, with the
  // value of the second round.
  for (int i = 0; i < kNames; ++i) {
    EXPECT_EQ(sample.engines[i].name, "e" + std::to_string(i));
    EXPECT_EQ(*sample.engines[i].value, i * 10 + 1);
    EXPECT_EQ(sample.resident[i].name, "r" + std::to_string(i));
    EXPECT_EQ(sample.resident[i].bytes, i * 10 + 1);
  }
  EXPECT_EQ(sample.engines[150].capacity, 4.0);
  // A capacity that was not given stays absent in the sample; the default of 1 shows up later, in
  // the engine rows.
  EXPECT_FALSE(sample.engines[149].capacity.has_value());
}

// The time is in nanoseconds and the interval in milliseconds, so 5 and 10000 give 5 + 10000 *
// 1000000 = 10000000005. The largest signed 64-bit value ends in 854775807: with the interval
// ending in 854 ms, a time of 775807 reaches it exactly and 775808 would pass it. One more
// millisecond overflows in the multiplication alone, before the time is added.
TEST(DrmFdinfo, ScanDeadlineSaturates) {
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t now;
    std::uint64_t intervalMs;
    std::int64_t deadline;
  } cases[] = {
      {5, 10000, 10'000'000'005},
      {5, 0, 5},
      {0, 9'223'372'036'854, 9'223'372'036'854'000'000},
      {775'807, 9'223'372'036'854, kLatest},
      {775'808, 9'223'372'036'854, kLatest},
      {0, 9'223'372'036'855, kLatest},
      {0, std::numeric_limits<std::uint64_t>::max(), kLatest},
      {kLatest - 1, 1, kLatest},
      {-10, 1, 999'990},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clientScanDeadline(c.now, c.intervalMs), c.deadline) << c.now << " " << c.intervalMs;
  }
}

TEST(DrmFdinfo, BackstopIsTenIntervalsAndSaturates) {
  constexpr std::uint64_t kLongest = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(backstopIntervalMs(10000), 100000u);
  // The maximum ends in 615, so a tenth of it times ten ends in 610 and still fits. One more in
  // the tenth would give a product ending in 620, past the maximum, so the result stays at the
  // maximum.
  EXPECT_EQ(backstopIntervalMs(kLongest / 10), kLongest / 10 * 10);
  EXPECT_EQ(backstopIntervalMs(kLongest / 10 + 1), kLongest);
}

// Words after the fifth are ignored, but the fifth has to be a number as a whole: "56x" gives
// nothing, not 56.
TEST(DrmFdinfo, LastProcessIdIsTheFifthWordOfLoadavg) {
  EXPECT_EQ(parseLastProcessId("0.52 0.58 0.59 1/234 5678\n"), 5678u);
  EXPECT_EQ(parseLastProcessId("0.52 0.58 0.59 1/234 5678 9"), 5678u);
  for (const char* line : {"0.52 0.58 0.59 1/234", "0.52 0.58 0.59 1/234 56x", ""})
    EXPECT_FALSE(parseLastProcessId(line).has_value()) << line;
}

constexpr std::uint64_t kAlways = 0;  // every request walks
// The first request still walks, since nothing is cached yet; after that this interval never runs
// out during a test, so later requests show what the cache alone gives.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// No DRM nodes are set for these GPUs, so a client can match them just by the device in its own
// record.
std::vector<GpuRecord> knownGpus() {
  std::vector<GpuRecord> gpus(2);
  gpus[0].pciAddress = "0000:03:00.0";
  gpus[1].pciAddress = "0000:0a:00.0";
  return gpus;
}

// Lists the rows first, then the device memory totals, then the shared ones. A GPU without an
// entry in a totals map gives no line, which keeps it distinct from a total of 0.
std::string describe(const DrmClientUsage& usage) {
  std::string text;
  for (const EngineRow& row : usage.rows) text += describeRow(row) + "\n";
  for (const auto& [device, bytes] : usage.vramTotals)
    text += device + " vram " + number(bytes) + "\n";
  for (const auto& [device, bytes] : usage.sharedTotals) {
    text += device + " shared " + number(bytes) + "\n";
  }
  return text;
}

// Builds a record with the two identifying lines; the last argument is added as it is, so it can
// hold memory lines as well as engines.
std::string client(const char* id, const char* device, const char* engineLines) {
  return std::string("drm-client-id:\t") + id + "\ndrm-pdev:\t" + device + "\n" + engineLines;
}

// Adds descriptor fd of process pid, linked to target, with its fdinfo text.
void addDescriptor(FixtureTree& tree, const std::string& pid, const std::string& fd,
                   const std::string& target, const std::string& fdinfo) {
  // The link is found by its target's text: the tests never create the nodes, so the target may
  // not exist on the machine. The fdinfo file must carry the same number, as the two together
  // describe one descriptor.
  tree.symlink("proc/" + pid + "/fd/" + fd, target);
  tree.write("proc/" + pid + "/fdinfo/" + fd, fdinfo);
}

// Processes are taken in byte order too, so 100 comes before 20 in the expected text. The totals
// add up over the clients of a GPU: for 0000:0a:00.0 it is 1 GiB + 4 MiB = 1077936128 bytes of
// device memory and 524288 + 8192 = 532480 shared bytes.
TEST(DrmClientTracker, FindsClientsOfKnownGpusOnce) {
  FixtureTree tree;
  // The same client on three descriptors is counted once, from the file that
  // sorts first byte-wise: fdinfo/10, before fdinfo/3 and fdinfo/9.
  addDescriptor(tree, "100", "10", "/dev/dri/card0", kAmdgpuClient);
  addDescriptor(tree, "100", "3", "/dev/dri/renderD128",
                client("7", "0000:03:00.0", "drm-engine-gfx: 1 ns\n"));
  addDescriptor(tree, "100", "9", "/dev/dri/renderD128",
                client("7", "0000:03:00.0", "drm-engine-gfx: 2 ns\n"));
  addDescriptor(tree, "100", "4", "/dev/null", client("8", "0000:03:00.0", "drm-engine-x: 1 ns\n"));
  // Shares the first letters of /dev/dri but is not below it, so comparing the prefix without the
  // slash would wrongly accept this client.
  addDescriptor(tree, "100", "5", "/dev/drifake", client("8", "0000:03:00.0", "drm-engine-x: 1\n"));
  addDescriptor(tree, "20", "3", "/dev/dri/renderD129", kI915Client);
  addDescriptor(tree, "20", "4", "/dev/dri/renderD129", kXeClient);
  // the same client ID on another device is another client
  addDescriptor(tree, "20", "5", "/dev/dri/renderD129",
                client("7", "0000:0a:00.0", "drm-engine-copy: 3 ns\n"));
  addDescriptor(tree, "30", "3", "/dev/dri/renderD128", kMsmClient);  // no such GPU
  tree.symlink("proc/31/fd/3", "/dev/dri/renderD128");                // no fdinfo file
  // A descriptor name that is not a number is passed over; so is the process directory named self
  // in the next line, which would otherwise repeat a real process.
  addDescriptor(tree, "32", "fd3", "/dev/dri/renderD128", kAmdgpuClient);
  addDescriptor(tree, "self", "3", "/dev/dri/renderD128", kAmdgpuClient);
  // The tracker runs inside this test's process, and that process's own descriptors are left out;
  // no row of the client "own" may appear.
  addDescriptor(tree, std::to_string(::getpid()), "3", "/dev/dri/renderD128",
                client("own", "0000:03:00.0", "drm-engine-gfx: 5 ns\n"));
  tree.mkdir("proc/33");  // no fd directory
  tree.write("proc/uptime", "1.00 2.00\n");

  DrmClientTracker tracker(tree.path("proc"), kAlways);
  const std::string expected =
      "0000:03:00.0 7 gfx 987 -1 1 time\n0000:03:00.0 7 compute 12 -1 1 time\n"
      "0000:0a:00.0 41 render 1500000 -1 1 time\n0000:0a:00.0 41 video 200 -1 2 time\n"
      "0000:0a:00.0 9 rcs 50 900 2 cycles\n"
      "0000:0a:00.0 7 copy 3 -1 1 time\n"
      "0000:03:00.0 vram 2048\n0000:0a:00.0 vram 1077936128\n"
      "0000:03:00.0 shared 3145728\n0000:0a:00.0 shared 532480\n";
  EXPECT_EQ(describe(tracker.readDrmClients(knownGpus())), expected);
  // A second walk over the same files has to give the same totals, which would double if anything
  // were carried over from the first.
  EXPECT_EQ(describe(tracker.readDrmClients(knownGpus())), expected);
}

TEST(DrmClientTracker, NoClientsWithoutProcessesOrProcRoot) {
  FixtureTree tree;
  // The proc directory does not exist yet at this point, which must give an empty answer and no
  // failure.
  DrmClientTracker missing(tree.path("proc"), kAlways);
  EXPECT_EQ(describe(missing.readDrmClients(knownGpus())), "");
  addDescriptor(tree, "100", "3", "/dev/dri/renderD128", kAmdgpuClient);
  DrmClientTracker noGpus(tree.path("proc"), kAlways);
  // The client is there this time, but with no GPUs to match it to, neither a row nor a total may
  // come out.
  EXPECT_EQ(describe(noGpus.readDrmClients({})), "");
}

// Separates a total of 0 from no total. Client 1 names regions that hold nothing, so its GPU gets
// two lines with 0; client 2 names no region, so its GPU has an engine row and no memory line.
TEST(DrmClientTracker, ZeroByteRegionsStillGiveTotals) {
  FixtureTree tree;
  addDescriptor(tree, "100", "3", "/dev/dri/renderD128",
                client("1", "0000:03:00.0", "drm-resident-vram0: 0\ndrm-resident-gtt: 0 KiB\n"));
  addDescriptor(tree, "100", "4", "/dev/dri/renderD128",
                client("2", "0000:0a:00.0", "drm-engine-gfx: 4 ns\n"));  // no regions
  DrmClientTracker tracker(tree.path("proc"), kAlways);
  EXPECT_EQ(describe(tracker.readDrmClients(knownGpus())),
            "0000:0a:00.0 2 gfx 4 -1 1 time\n0000:03:00.0 vram 0\n0000:03:00.0 shared 0\n");
}

TEST(DrmClientTracker, ClientsMatchAmongManyGpus) {
  FixtureTree tree;
  addDescriptor(tree, "100", "3", "/dev/dri/renderD128",
                client("1", "0000:1d:00.0", "drm-engine-gfx: 4 ns\n"));
  addDescriptor(tree, "100", "4", "/dev/dri/renderD128",
                client("2", "0000:99:00.0", "drm-engine-gfx: 5 ns\n"));  // no such GPU
  std::vector<GpuRecord> gpus(40);
  const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    // Writes the index as the two hex digits of the bus, giving 00 to 27. Index 29 becomes 1d, the
    // GPU of client 1, while 99 lies outside the list.
    gpus[i].pciAddress = std::string("0000:") + hex[i / 16] + hex[i % 16] + ":00.0";
  }
  DrmClientTracker tracker(tree.path("proc"), kAlways);
  EXPECT_EQ(describe(tracker.readDrmClients(gpus)), "0000:1d:00.0 1 gfx 4 -1 1 time\n");
}

TEST(DrmClientTracker, BetweenWalksOnlyCachedFilesAreRead) {
  FixtureTree tree;
  addDescriptor(tree, "100", "3", "/dev/dri/renderD128",
                client("1", "0000:03:00.0", "drm-engine-gfx: 10 ns\n"));
  addDescriptor(tree, "200", "3", "/dev/dri/renderD128",
                client("2", "0000:09:00.0", "drm-engine-gfx: 20 ns\n"));  // unknown GPU
  // It has a known GPU but no client ID, so the first request drops it from the cache.
  addDescriptor(tree, "300", "3", "/dev/dri/renderD128", "drm-pdev: 0000:03:00.0\n");  // no ID
  DrmClientTracker tracker(tree.path("proc"), kNever);
  EXPECT_EQ(describe(tracker.readDrmClients(knownGpus())), "0000:03:00.0 1 gfx 10 -1 1 time\n");

  // Counters are read anew; a client of an unknown GPU stayed cached; the file
  // without a client ID left the cache; a client that opened after the walk
  // is not seen.
  tree.write("proc/100/fdinfo/3", client("1", "0000:03:00.0", "drm-engine-gfx: 11 ns\n"));
  // Names a known GPU from now on. Its row can appear without a new walk just because the file was
  // kept while its GPU was unknown.
  tree.write("proc/200/fdinfo/3", client("2", "0000:03:00.0", "drm-engine-gfx: 21 ns\n"));
  tree.write("proc/300/fdinfo/3", client("3", "0000:03:00.0", "drm-engine-gfx: 30 ns\n"));
  addDescriptor(tree, "400", "3", "/dev/dri/renderD128",
                client("4", "0000:03:00.0", "drm-engine-gfx: 40 ns\n"));
  EXPECT_EQ(describe(tracker.readDrmClients(knownGpus())),
            "0000:03:00.0 1 gfx 11 -1 1 time\n0000:03:00.0 2 gfx 21 -1 1 time\n");

  // An ended process leaves the cache at once and does not come back.
  tree.remove("proc/100");
  EXPECT_EQ(describe(tracker.readDrmClients(knownGpus())), "0000:03:00.0 2 gfx 21 -1 1 time\n");
  addDescriptor(tree, "100", "3", "/dev/dri/renderD128",
                client("1", "0000:03:00.0", "drm-engine-gfx: 12 ns\n"));
  // The path is back with a valid record, yet it was dropped when its read failed, and it takes a
  // walk to find it again.
  EXPECT_EQ(describe(tracker.readDrmClients(knownGpus())), "0000:03:00.0 2 gfx 21 -1 1 time\n");
}

// The counterpart of the cached case above: with an interval of 0 the second request walks again,
// so a process that appeared after the first one is found.
TEST(DrmClientTracker, NextWalkFindsNewClients) {
  FixtureTree tree;
  tree.mkdir("proc");
  DrmClientTracker tracker(tree.path("proc"), kAlways);
  EXPECT_EQ(describe(tracker.readDrmClients(knownGpus())), "");
  addDescriptor(tree, "400", "3", "/dev/dri/renderD128",
                client("4", "0000:03:00.0", "drm-engine-gfx: 40 ns\n"));
  EXPECT_EQ(describe(tracker.readDrmClients(knownGpus())), "0000:03:00.0 4 gfx 40 -1 1 time\n");
}

// Clients of a platform device write no drm-pdev line: the node their
// descriptor links to names the GPU, a PCI GPU's as well. A client with a
// drm-pdev line is matched by it alone.
TEST(DrmClientTracker, ClientsWithoutPciDeviceMatchByTheNodeTheyOpened) {
  std::vector<GpuRecord> gpus(2);
  gpus[0].pciAddress = "0000:03:00.0";
  gpus[0].drmNodes = {"card1", "renderD129"};
  // A GPU without a PCI address goes by its card name here, and that name is what the rows and
  // totals show as the device.
  gpus[1].pciAddress = "card0";
  gpus[1].drmNodes = {"renderD128", "card0"};
  FixtureTree tree;
  addDescriptor(tree, "100", "3", "/dev/dri/renderD128", kPanfrostClient);
  // Opened through the other node of the same GPU. Both nodes lead to one device, so client 14 is
  // counted once and its memory is not added twice.
  addDescriptor(tree, "100", "4", "/dev/dri/card0", kPanfrostClient);  // the same client
  addDescriptor(tree, "200", "3", "/dev/dri/card0",
                "drm-client-id: 15\ndrm-engine-fragment: 5 ns\ndrm-resident-memory: 1 KiB\n");
  addDescriptor(tree, "300", "3", "/dev/dri/renderD129",
                "drm-client-id: 2\ndrm-engine-gfx: 6 ns\ndrm-resident-vram: 2 KiB\n");
  // The node belongs to a known GPU, but the record names a device that is not listed. Falling
  // back to the node would credit this client to the wrong GPU.
  addDescriptor(tree, "300", "4", "/dev/dri/renderD129",
                client("3", "0000:09:00.0", "drm-engine-gfx: 7 ns\n"));  // no such GPU
  // This node is listed for neither GPU and the record names no device, so the client is left out.
  addDescriptor(tree, "400", "3", "/dev/dri/renderD130", "drm-client-id: 5\ndrm-engine-x: 8\n");
  DrmClientTracker tracker(tree.path("proc"), kNever);
  // The shared total of card0 is 36496 KiB from client 14 plus 1 KiB from client 15: 37371904 +
  // 1024 = 37372928.
  EXPECT_EQ(describe(tracker.readDrmClients(gpus)),
            "card0 14 fragment 1846584880 -1 1 time\ncard0 14 vertex-tiler 71932239 -1 1 time\n"
            "card0 15 fragment 5 -1 1 time\n"
            "0000:03:00.0 2 gfx 6 -1 1 time\n"
            "0000:03:00.0 vram 2048\n"
            "card0 shared 37372928\n");

  // Between walks a descriptor number can be closed and opened on another
  // node: the client goes with the node its descriptor links to now.
  tree.remove("proc/200/fd/3");
  // The fdinfo text stays the same and no walk takes place, so a node remembered from the first
  // request would leave client 15 and its 1024 bytes with card0.
  tree.symlink("proc/200/fd/3", "/dev/dri/renderD129");
  EXPECT_EQ(describe(tracker.readDrmClients(gpus)),
            "card0 14 fragment 1846584880 -1 1 time\ncard0 14 vertex-tiler 71932239 -1 1 time\n"
            "0000:03:00.0 15 fragment 5 -1 1 time\n"
            "0000:03:00.0 2 gfx 6 -1 1 time\n"
            "0000:03:00.0 vram 2048\n"
            "0000:03:00.0 shared 1024\ncard0 shared 37371904\n");
}


// Counts this process's open descriptors by listing them, skipping the entries that begin with a
// dot. The listing needs a descriptor itself, which shows up in the count and is taken off at the
// end.
std::size_t openDescriptorCount() {
  std::size_t count = 0;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return 0;
  while (const dirent* entry = ::readdir(directory)) count += entry->d_name[0] != '.';
  ::closedir(directory);
  return count - 1;  // the listing's own
}

// Makes unopened entries sorted by path in byte order, so fdinfo/10 comes before fdinfo/9. Both
// lists given to keepHeldFiles are built here and therefore share that order.
std::vector<ClientDescriptor> descriptorsOf(const std::vector<int>& fds) {
  std::vector<ClientDescriptor> descriptors;
  for (int fd : fds) {
    // The reference is used up before the next emplace_back, which may move the elements and leave
    // it dangling.
    ClientDescriptor& descriptor = descriptors.emplace_back();
    descriptor.infoPath = "/proc/self/fdinfo/" + std::to_string(fd);
  }
  std::sort(descriptors.begin(), descriptors.end(),
            [](const ClientDescriptor& a, const ClientDescriptor& b) {
              return a.infoPath < b.infoPath;
            });
  return descriptors;
}

// The fdinfo files of the program's own descriptors, which live on the real
// proc file system, stand in for a walk's finds: what the next walk finds
// again keeps its held file, what it no longer finds is closed.
TEST(DrmClientTracker, HeldFdinfoFilesFollowTheCache) {
  std::vector<int> fds;
  for (int i = 0; i < 12; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(std::all_of(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }));
  // Three of the first eleven descriptors, which are the ones cached below; the twelfth plays a
  // client that only the new walk finds.
  const std::vector<int> foundAgain = {fds[1], fds[3], fds[10]};
  const std::vector<int> foundNew = {fds[11]};

  // Taken after the twelve opens, so later differences come from the held fdinfo files and from
  // the one descriptor the test closes.
  const std::size_t before = openDescriptorCount();
  DescriptorBudget budget;
  const HeldRoot proc(true, budget);
  std::vector<ClientDescriptor> cached = descriptorsOf({fds.begin(), fds.begin() + 11});
  std::string text;
  for (ClientDescriptor& descriptor : cached) {
    // The first read opens the file and keeps it open, which accounts for the eleven extra
    // descriptors counted after the loop.
    ASSERT_TRUE(descriptor.info.readInto(proc, descriptor.infoPath, text));
    ASSERT_TRUE(descriptor.info.isOpen());
  }
  EXPECT_EQ(openDescriptorCount(), before + 11);

  std::vector<int> walked = foundAgain;
  walked.insert(walked.end(), foundNew.begin(), foundNew.end());
  std::vector<ClientDescriptor> found = descriptorsOf(walked);
  // Has to run before the old list is cleared: it hands the open files of paths in both lists over
  // to the new one. Clearing then closes the other eight, which leaves the three found again.
  keepHeldFiles(cached, found);
  cached.clear();
  EXPECT_EQ(openDescriptorCount(), before + foundAgain.size());
  for (const ClientDescriptor& descriptor : found) {
    // The twelfth path is new and has not been read, so it is the one entry whose file is not open
    // yet.
    const bool again = descriptor.infoPath != "/proc/self/fdinfo/" + std::to_string(fds[11]);
    EXPECT_EQ(descriptor.info.isOpen(), again) << descriptor.infoPath;
  }

  // A client that closes its descriptor: the held read fails, and so does
  // the fresh open, so the file lets go and the path leaves the cache.
  const int closedFd = foundAgain.front();
  // The search cannot come up empty, because this descriptor is among those put into the new list;
  // the result is therefore used without a check.
  ClientDescriptor& closedClient = *std::find_if(
      found.begin(), found.end(), [&](const ClientDescriptor& descriptor) {
        return descriptor.infoPath == "/proc/self/fdinfo/" + std::to_string(closedFd);
      });
  ::close(closedFd);
  EXPECT_FALSE(closedClient.info.readInto(proc, closedClient.infoPath, text));
  EXPECT_FALSE(closedClient.info.isOpen());

  found.clear();
  // One below the starting count: every held file is closed, and so is the descriptor that the
  // test closed itself.
  EXPECT_EQ(openDescriptorCount(), before - 1);
  for (int fd : fds) {
    // The closed number is skipped because it may have been given to another file since, which a
    // second close would shut.
    if (fd != closedFd) ::close(fd);
  }
}

}  // namespace
}  // namespace vantrel
