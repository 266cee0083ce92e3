// SPDX-License-Identifier: MIT
#include "gpu/nvidia_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"
#include "util/files.h"

namespace vantrel {
namespace {

using test::FixtureTree;

// Checks NVIDIA device sampling at three levels: the text helpers, the tab-separated fixture
// parser and the calls into a loadable library. The first two are called directly, and describe()
// flattens parsed samples into one string so that a whole list is compared at once. Library
// behaviour is observed from a separate probe process, since its search path and the fake's mode
// are passed through the environment. The probe prints samples and whether the library is mapped,
// and a log file records the order of load, initialisation, shutdown, unload and release.
TEST(NvidiaBusId, NormalisesDomainCaseAndBlanks) {
  struct Case {
    const char* text;
    const char* busId;
  } cases[] = {
      {"00000000:01:00.0", "0000:01:00.0"},
      {" 00000000:0A:00.0\n", "0000:0a:00.0"},
      {"0000:01:00.0", "0000:01:00.0"},  // already short
      {"00000000:01", "00000000:01"},    // too short to cut
      {"00000000:01:", "0000:01:"},
      {"0000000:01:00.0", "0000000:01:00.0"},  // colon not at index 8
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeBusId(c.text), c.busId) << c.text;
}

// Neither array ends in a terminator, so the size passed is the only bound. The 'd' behind the
// zero must not show up, and a size of 0 gives an empty text even though the first byte is not
// zero.
TEST(NvidiaBusId, BoundedTextStopsAtZeroOrAtTheEnd) {
  const char full[4] = {'a', 'b', 'c', 'd'};
  const char shorter[4] = {'a', 'b', 0, 'd'};
  EXPECT_EQ(boundedText(full, sizeof full), "abcd");
  EXPECT_EQ(boundedText(shorter, sizeof shorter), "ab");
  EXPECT_EQ(boundedText(full, 0), "");
}

// One line per sample; no samples give an empty string. std::to_string writes floating-point
// values with six decimals, so 37.5 reads "37.500000" here, whereas the probe prints 37 for a
// whole number.
std::string describe(const std::vector<NvidiaDeviceSample>& samples) {
  std::string text;
  for (const auto& s : samples) {
    text += s.busId + "|" + s.name + "|" + std::to_string(s.utilisationPercent) + "|" +
            std::to_string(s.memoryUsedBytes) + "|" + std::to_string(s.memoryTotalBytes) + "|" +
            std::to_string(s.graphicsClockMhz) + "\n";
  }
  return text;
}

// A line needs six fields, that is five tabs, or it is dropped whole. Within a kept line a bad
// number costs only its own field: utilisation and clock become -1, memory becomes 0. The memory
// fields take neither a sign ("-5") nor a leading blank (" 7"), and "nan" does not count as a
// clock.
TEST(NvidiaFixture, ParsesLinesWithDefaultsForBadFields) {
  struct Case {
    const char* name;
    const char* text;
    const char* samples;
  } cases[] = {
      {"complete line", "00000000:01:00.0\tRTX\t37.5\t1024\t8192\t1500\n",
       "0000:01:00.0|RTX|37.500000|1024|8192|1500.000000\n"},
      {"fields after the sixth ignored, no final line feed",
       "0000:02:00.0\tA\t1\t2\t3\t4\textra\tmore", "0000:02:00.0|A|1.000000|2|3|4.000000\n"},
      {"fewer than six fields", "0000:01:00.0\tRTX\t37\t1\t2\n", ""},
      {"empty bus ID", " \tRTX\t37\t1\t2\t3\n", ""},
      {"empty fields kept", "0000:03:00.0\t\t\t\t\t\n", "0000:03:00.0||-1.000000|0|0|-1.000000\n"},
      {"unparsable numbers", "0000:04:00.0\tX\tbusy\t-5\t 7\tnan\n",
       "0000:04:00.0|X|-1.000000|0|0|-1.000000\n"},
      {"name made field-safe", "0000:05:00.0\t Big\rGPU \t1\t1\t1\t1\n",
       "0000:05:00.0|Big GPU|1.000000|1|1|1.000000\n"},
      {"two GPUs and a blank line", "0000:06:00.0\tA\t1\t1\t2\t3\n\n0000:07:00.0\tB\t4\t5\t6\t7\n",
       "0000:06:00.0|A|1.000000|1|2|3.000000\n0000:07:00.0|B|4.000000|5|6|7.000000\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(parseNvidiaFixture(c.text)), c.samples) << c.name;
}

// One library object serves all three queries, so samples kept from an earlier one would show up
// as the old bus ID, or as a non-empty list at the end.
TEST(NvidiaFixture, IsReadAnewAtEveryQuery) {
  FixtureTree tree;
  tree.write("nvidia", "0000:01:00.0\tA\t1\t2\t3\t4\n");
  NvidiaLibrary library(tree.path("nvidia"));
  EXPECT_EQ(describe(library.queryNvidiaDevices()), "0000:01:00.0|A|1.000000|2|3|4.000000\n");
  tree.write("nvidia", "0000:09:00.0\tB\t5\t6\t7\t8\n");
  EXPECT_EQ(describe(library.queryNvidiaDevices()), "0000:09:00.0|B|5.000000|6|7|8.000000\n");
  tree.remove("nvidia");
  tree.mkdir("nvidia");  // unreadable as a file
  EXPECT_TRUE(library.queryNvidiaDevices().empty());
}

struct ProbeResult {
  std::string out;
  std::string log;
};

// Runs the probe with the fake library's directory on LD_LIBRARY_PATH.
ProbeResult probe(const std::string& libraryDir, const std::string& mode, int queries = 1,
                  const std::string& fixture = "") {
  FixtureTree tree;
  // The log lies in a tree made for this run, so it holds the events of one probe process only.
  std::map<std::string, std::string> env = {{"LD_LIBRARY_PATH", libraryDir},
                                            {"FAKE_NVML_LOG", tree.path("log")}};
  // Without a mode the variable is not set here at all, rather than set to an empty text.
  if (!mode.empty()) env["FAKE_NVML_MODE"] = mode;
  std::vector<std::string> args = {std::to_string(queries)};
  if (!fixture.empty()) args.push_back(fixture);
  test::RunOptions options;
  options.args = args;
  options.env = env;
  options.binary = NVML_PROBE;
  test::RunResult result = test::run(options);
  // EXPECT rather than ASSERT, which needs a function returning void; after a failed run the
  // caller still compares what was printed and logged.
  EXPECT_EQ(result.status, 0) << result.err;
  return {result.out, readFile(tree.path("log")).value_or("")};
}

// The probe's closing lines when the library is not mapped even before the release: it never
// loaded, was dropped after a failure, or a fixture took its place.
constexpr const char* kUnloaded = "mapped before release\t0\nmapped after release\t0\n";

TEST(NvidiaLibraryCalls, QueriesDevicesThenShutsDownAndUnloads) {
  const std::string samples =
      "sample\t0000:01:00.0\tFake GPU 0\t37\t1073741824\t8589934592\t1500\n"
      // utilisation and clock fail; used memory is capped at the total
      "sample\t0000:0a:00.0\tFake GPU 1\t-1\t4096\t4096\t-1\n";
  // Two queries, so that the log can show a single load. Mapped 1 before and 0 after the release,
  // with "unload" logged ahead of "released", ties the unload to the release and not to the
  // process ending.
  ProbeResult result = probe(FAKE_NVML_FULL_DIR, "", 2);
  EXPECT_EQ(result.out, "query\t0\n" + samples + "query\t1\n" + samples +
                            "mapped before release\t1\nmapped after release\t0\n");
  // Loaded and initialised once for both queries; shut down before the unload.
  EXPECT_EQ(result.log, "load\ninit\nshutdown\nunload\nreleased\n");
}

// A missing newer PCI call is no failure, unlike a missing clock entry point: both devices come
// out with the same values as from the full library.
TEST(NvidiaLibraryCalls, OlderPciCallIsUsedWhenTheNewerIsMissing) {
  ProbeResult result = probe(FAKE_NVML_NO_V3_DIR, "");
  EXPECT_EQ(result.out,
            "query\t0\n"
            "sample\t0000:01:00.0\tFake GPU 0\t37\t1073741824\t8589934592\t1500\n"
            "sample\t0000:0a:00.0\tFake GPU 1\t-1\t4096\t4096\t-1\n"
            "mapped before release\t1\nmapped after release\t0\n");
}

// Each case queries twice, yet the log has at most one load and one init: a failure is not
// retried. Shutdown appears only where init succeeded, so a failed count still leads to one while
// a failed init does not.
TEST(NvidiaLibraryCalls, FailuresBeforeAnyDeviceGiveNothingForTheRun) {
  FixtureTree empty;
  struct Case {
    const char* name;
    std::string dir;
    const char* mode;
    std::string out;
    const char* log;
  } cases[] = {
      {"library missing", empty.root(), "", std::string("query\t0\nquery\t1\n") + kUnloaded,
       "released\n"},
      // A library that failed is unloaded at once, not kept until the end.
      {"entry point missing", FAKE_NVML_NO_CLOCK_DIR, "",
       std::string("query\t0\nquery\t1\n") + kUnloaded, "load\nunload\nreleased\n"},
      {"initialisation fails", FAKE_NVML_FULL_DIR, "init-fails",
       std::string("query\t0\nquery\t1\n") + kUnloaded, "load\ninit\nunload\nreleased\n"},
      {"count fails", FAKE_NVML_FULL_DIR, "count-fails",
       "query\t0\nquery\t1\nmapped before release\t1\nmapped after release\t0\n",
       "load\ninit\nshutdown\nunload\nreleased\n"},
  };
  for (const Case& c : cases) {
    ProbeResult result = probe(c.dir, c.mode, 2);
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.log, c.log) << c.name;
  }
}

// An unusable device must not end the walk, as three of them precede the survivor. A failed memory
// query gives 0 for both sizes and leaves utilisation 12 and clock 705 intact.
TEST(NvidiaLibraryCalls, SkipsDevicesWithoutHandleOrBusId) {
  ProbeResult result = probe(FAKE_NVML_FULL_DIR, "handles");
  // Index 0 fails, index 1 is a null handle, index 2 has no PCI record; the
  // survivor's memory query fails, so its memory is unknown.
  EXPECT_EQ(result.out,
            "query\t0\n"
            "sample\t0000:03:00.0\tSurvivor\t12\t0\t0\t705\n"
            "mapped before release\t1\nmapped after release\t0\n");
}

// These texts have no terminator, so reading on would append stray bytes. The first bus ID fills
// 32 bytes and loses four domain digits, leaving 28 characters; the 16-byte one has a short domain
// already and stays whole.
TEST(NvidiaLibraryCalls, TextsFillingTheirBuffersAreReadToTheBufferEnd) {
  ProbeResult result = probe(FAKE_NVML_FULL_DIR, "limits");
  EXPECT_EQ(result.out,
            "query\t0\n"
            "sample\t0000:04:00.0abcdefghijklmnop\t" +
                std::string(128, 'N') +
                "\t1\t5\t10\t100\n"
                // an empty bus ID field falls back to the 16-byte one
                "sample\t0000:05:00.0wxyz\tLegacy\t2\t5\t10\t200\n"
                "mapped before release\t1\nmapped after release\t0\n");
}

TEST(NvidiaLibraryCalls, FixtureReplacesTheLibrary) {
  FixtureTree tree;
  tree.write("nvidia", "00000000:21:00.0\tFixture GPU\t5\t6\t7\t8\n");
  // The full library is on the search path here, so its absence from the output and the log is due
  // to the fixture alone.
  ProbeResult result = probe(FAKE_NVML_FULL_DIR, "", 1, tree.path("nvidia"));
  EXPECT_EQ(result.out,
            std::string("query\t0\nsample\t0000:21:00.0\tFixture GPU\t5\t6\t7\t8\n") + kUnloaded);
  EXPECT_EQ(result.log, "released\n");  // never loaded
}

}  // namespace
}  // namespace vantrel
