// SPDX-License-Identifier: MIT
// The gpu-processes snapshot: NVIDIA's per-process structures read from
// bytes, and whole snapshots of fixture machines through the built binary,
// with the fake NVIDIA library's calls taken from its log.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "gpu/drm_nodes.h"
#include "gpu/nvidia_processes.h"
#include "gpu_fixtures.h"
#include "support/harness.h"
#include "util/files.h"

namespace vantrel {
namespace {

using test::FixtureTree;

template <typename T>
void put(std::vector<unsigned char>& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

TEST(NvidiaProcessCalls, EntrySizeOfEachForm) {
  struct Case {
    RunningProcessForm form;
    bool confCompute;
    bool detailList;
    std::size_t stride;
  } cases[] = {
      {RunningProcessForm::Plain, true, false, 16}, {RunningProcessForm::V2, true, false, 24},
      {RunningProcessForm::V3, true, false, 32},    {RunningProcessForm::V3, true, true, 24},
      {RunningProcessForm::V3, false, false, 24},   {RunningProcessForm::V3, false, true, 24},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runningProcessStride(c.form, c.confCompute, c.detailList), c.stride)
        << static_cast<int>(c.form) << c.confCompute << c.detailList;
  }
}

TEST(NvidiaProcessCalls, StructuresAreReadAtTheirOffsets) {
  for (std::size_t stride : {16u, 24u, 32u}) {
    std::vector<unsigned char> bytes(2 * stride, 0xAB);
    put<std::uint32_t>(bytes, 0, 42);
    put<std::uint64_t>(bytes, 8, 1048576);
    put<std::uint32_t>(bytes, stride, 43);
    put<std::uint64_t>(bytes, stride + 8, kNvmlUnknownMemory);
    auto processes = parseRunningProcesses(bytes.data(), 2, stride);
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(processes[0].pid, 42u);
    EXPECT_EQ(processes[0].usedMemoryBytes, 1048576);
    EXPECT_EQ(processes[1].pid, 43u);
    EXPECT_EQ(processes[1].usedMemoryBytes, -1) << stride;
  }

  std::vector<unsigned char> info(kUtilizationInfoSampleBytes, 0xCD);
  put<std::uint64_t>(info, 0, 123456789012ull);
  put<std::uint32_t>(info, 8, 7);
  const std::uint32_t values[] = {40, 101, 0, 100, 3, 4};
  for (int i = 0; i < 6; ++i) put<std::uint32_t>(info, 12 + 4 * i, values[i]);
  auto samples = parseUtilizationInfoSamples(info.data(), 1);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].timeStamp, 123456789012ull);
  EXPECT_EQ(samples[0].pid, 7u);
  EXPECT_EQ(std::vector<int>({samples[0].sm, samples[0].memory, samples[0].encoder,
                              samples[0].decoder, samples[0].jpeg, samples[0].ofa}),
            std::vector<int>({40, -1, 0, 100, 3, 4}));

  std::vector<unsigned char> older(kProcessUtilizationSampleBytes, 0xCD);
  put<std::uint32_t>(older, 0, 9);
  put<std::uint64_t>(older, 8, 555);
  for (int i = 0; i < 4; ++i) put<std::uint32_t>(older, 16 + 4 * i, values[i]);
  samples = parseProcessUtilizationSamples(older.data(), 1);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].pid, 9u);
  EXPECT_EQ(samples[0].timeStamp, 555u);
  EXPECT_EQ(std::vector<int>({samples[0].sm, samples[0].memory, samples[0].encoder,
                              samples[0].decoder, samples[0].jpeg, samples[0].ofa}),
            std::vector<int>({40, -1, 0, 100, -1, -1}));
}

TEST(NvidiaDeviceMinor, FromTheInformationFileAndTheNodeLink) {
  EXPECT_EQ(parseNvidiaDeviceMinor("Model:\t\t RTX\nIRQ:   130\nDevice Minor: \t 3\n"), 3u);
  EXPECT_EQ(parseNvidiaDeviceMinor("Device Minor:\tthree\n"), std::nullopt);
  EXPECT_EQ(parseNvidiaDeviceMinor("Model: Device Minor: 3\n"), std::nullopt);
  EXPECT_EQ(nvidiaNodeMinor("/dev/nvidia12"), 12u);
  for (const char* link : {"/dev/nvidiactl", "/dev/nvidia-uvm", "/dev/nvidia", "/dev/dri/card0",
                           "/dev/nvidia99999999999999999999"})
    EXPECT_EQ(nvidiaNodeMinor(link), std::nullopt) << link;
  EXPECT_TRUE(isNvidiaNodeEntry("nvidia0"));
  EXPECT_FALSE(isNvidiaNodeEntry("nvidiactl"));
}

const std::string kAmd = "0000:03:00.0";
const std::string kAmdDir = test::gpuDevicePath(kAmd);
const std::string kHead = "schema\tactivity-gpu-processes\t1\nsample\t5.00\n";

// A fixture machine with processes named by their ID, each of user alice.
class GpuProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.apply("proc/uptime: 5.00 1.00\\n\npasswd: alice:x:1000:1000::/:/bin/sh\\n\n");
    env = test::fixtureEnvironment(tree);
  }
  void process(const std::string& pid) {
    tree.write("proc/" + pid + "/stat", pid + " (app " + pid +
                                            ") S 1 1 1 0 -1 4194304 0 0 0 0 5 5 0 0 20 0 1 0 " +
                                            pid + "0 1000 10 0 0 0\n");
    tree.write("proc/" + pid + "/status", "Name:\tapp\nUid:\t1000\t1000\t1000\t1000\n");
    tree.mkdir("proc/" + pid + "/fd");
  }
  // pid's descriptor fd on node, with its fdinfo lines.
  void descriptor(const std::string& pid, const std::string& fd, const std::string& node,
                  const std::string& fdinfo) {
    process(pid);
    tree.symlink("proc/" + pid + "/fd/" + fd, node);
    if (!fdinfo.empty()) tree.write("proc/" + pid + "/fdinfo/" + fd, fdinfo);
  }
  void power(const std::string& dir, const std::string& status, const std::string& control) {
    tree.write(dir + "/power/runtime_status", status + "\n");
    tree.write(dir + "/power/control", control + "\n");
  }
  // The records of the answer but the schema and sample lines and the closing line.
  static std::string records(const std::string& answer) {
    std::string kept;
    for (const std::string& line : test::lines(answer)) {
      const std::string tag = test::fields(line)[0];
      if (tag != "schema" && tag != "sample" && tag != "snapshot-end") kept += line + "\n";
    }
    return kept;
  }

  FixtureTree tree;
  std::map<std::string, std::string> env;
};

const std::string kClient7 =
    "drm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-client-id:\t7\n"
    "drm-engine-gfx:\t100 ns\ndrm-engine-compute:\t5 ns\n"
    "drm-resident-vram:\t2048 KiB\ndrm-resident-gtt:\t8 KiB\n";

// Process 99 inherited its client from 100 (the same client ID on the same
// device): the client is 100's, whose descriptor file comes first in path
// order, though 99 is written first. 102 holds the card without a line of
// usage. The rows summed over the processes are the gpus snapshot's.
TEST_F(GpuProcesses, ClientsBelongToTheFirstDescriptorAndEveryHolderCounts) {
  tree.apply(test::amdDiscrete());
  power(kAmdDir, "active", "auto");
  descriptor("99", "5", "/dev/dri/renderD128", kClient7);
  descriptor("100", "5", "/dev/dri/renderD128", kClient7);
  descriptor("100", "6", "/dev/dri/renderD128",
             "drm-pdev:\t0000:03:00.0\ndrm-client-id:\t10\ndrm-engine-gfx:\t7 ns\n");
  descriptor("102", "7", "/dev/dri/card1", "drm-pdev:\t0000:03:00.0\ndrm-client-id:\t9\n");
  descriptor("103", "1", "/dev/null", "");
  const std::string out = test::run("--activity-gpu-processes", env).out;
  EXPECT_EQ(out, kHead +
                     "gpu-state\t0000:03:00.0\tawake\n"
                     "gpu-process\t0000:03:00.0\t99\t990\talice\tapp 99\t1\n"
                     "gpu-process\t0000:03:00.0\t100\t1000\talice\tapp 100\t2\n"
                     "gpu-process-engine\t0000:03:00.0\t100\t10\tgfx\t7\t-1\t1\ttime\n"
                     "gpu-process-engine\t0000:03:00.0\t100\t7\tcompute\t5\t-1\t1\ttime\n"
                     "gpu-process-engine\t0000:03:00.0\t100\t7\tgfx\t100\t-1\t1\ttime\n"
                     "gpu-process-memory\t0000:03:00.0\t100\tdrm\t2097152\t8192\n"
                     "gpu-process\t0000:03:00.0\t102\t1020\talice\tapp 102\t1\n"
                     "gpu-process-memory\t0000:03:00.0\t102\tdrm\t0\t0\n");

  std::multiset<std::string> engines;
  for (const std::string& line : test::lines(test::run("--activity-gpus", env).out)) {
    if (line.rfind("engine\t", 0) == 0) engines.insert(line);
  }
  std::multiset<std::string> summed;
  for (const std::string& line : test::lines(out)) {
    std::vector<std::string> f = test::fields(line);
    if (f[0] != "gpu-process-engine") continue;
    std::string row = "engine";
    for (std::size_t i = 1; i < f.size(); ++i) {
      if (i != 2) row += "\t" + f[i];
    }
    summed.insert(row);
  }
  EXPECT_EQ(summed, engines);
}

// The four states, as the wake policy gives them; a one-shot run has no
// history and says awake where a reader's third snapshot says idle.
TEST_F(GpuProcesses, EachGpuStateByTheWakePolicysRules) {
  struct Case {
    const char* status;
    const char* control;
    const char* connector;
    const char* state;
  } cases[] = {
      {"suspended", "auto", "disconnected", "asleep"},
      {"active", "on", "disconnected", "on"},
      {"active", "auto", "connected", "on"},
      {"active", "auto", "disconnected", "awake"},
  };
  tree.apply(test::amdDiscrete());
  for (const Case& c : cases) {
    power(kAmdDir, c.status, c.control);
    tree.write(kAmdDir + "/drm/card1/card1-DP-1/status", std::string(c.connector) + "\n");
    EXPECT_EQ(records(test::run("--activity-gpu-processes", env).out),
              "gpu-state\t0000:03:00.0\t" + std::string(c.state) + "\n")
        << c.state;
  }
  env["ZORVIK_SYSTEM_STATS_GPU_DISCOVERY_INTERVAL_MS"] = "18446744073709551615";
  test::ReaderSession reader({"--activity-reader"}, env);
  auto state = [&](const std::string& kind) {
    return test::fields(test::lines(records(reader.request(kind, kind)))[0])[2];
  };
  EXPECT_EQ(state("gpu-processes"), "awake");
  reader.request("gpus", "gpus");  // either snapshot moves the history
  EXPECT_EQ(state("gpu-processes"), "idle");
  EXPECT_EQ(reader.finish().status, 0);
}

// An NVIDIA card at 0000:01:00.0 whose node is /dev/nvidia0; process 777
// holds it (and the control node, which is no GPU's), 778 runs on the GPU
// without a node, 779 runs on it but its descriptors cannot be listed.
class NvidiaProcesses : public GpuProcesses {
 protected:
  void SetUp() override {
    GpuProcesses::SetUp();
    tree.apply(test::nvidiaCard());
    tree.write("proc/driver/nvidia/gpus/0000:01:00.0/information",
               "Model:\t\t Fake GPU 0\nDevice Minor: \t 0\n");
    descriptor("777", "3", "/dev/nvidia0", "");
    descriptor("777", "4", "/dev/nvidiactl", "");
    process("778");
    process("779");
    tree.remove("proc/779/fd");
    env["LD_LIBRARY_PATH"] = FAKE_NVML_FULL_DIR;
    env["FAKE_NVML_LOG"] = tree.path("log");
    env["FAKE_NVML_LOG_QUERIES"] = "1";
    env["FAKE_NVML_COMPUTE"] = "777:1048576,779:5";
    env["FAKE_NVML_GRAPHICS"] = "778:-";
    env["FAKE_NVML_SAMPLES"] = "777:5000:40:10:0:0:1:2,778:4000:150:3:0:0:0:0";
  }
  std::string log() { return readFile(tree.path("log")).value_or(""); }

  const std::string dir = test::gpuDevicePath("0000:01:00.0");
};

const std::string k777 = "gpu-process\t0000:01:00.0\t777\t7770\talice\tapp 777\t1\n";
const std::string k778 = "gpu-process\t0000:01:00.0\t778\t7780\talice\tapp 778\t0\n";
const std::string k777Memory = "gpu-process-memory\t0000:01:00.0\t777\tnvidia\t1048576\t-1\n";
const std::string k778Memory = "gpu-process-memory\t0000:01:00.0\t778\tnvidia\t-1\t-1\n";
// Only the library reports it, and it has no power control of its own: it
// cannot sleep.
const std::string kSecondGpu = "gpu-state\t0000:0a:00.0\ton\n";

std::string usage(const std::string& pid, const std::string& values) {
  return "gpu-process-usage\t0000:01:00.0\t" + pid + "\t" + values + "\n";
}

// Asleep, the GPU shows its holders without a single call of the library.
TEST_F(NvidiaProcesses, AsleepGpuShowsItsHoldersWithoutTheLibrary) {
  power(dir, "suspended", "auto");
  EXPECT_EQ(records(test::run("--activity-gpu-processes", env).out),
            "gpu-state\t0000:01:00.0\tasleep\n" + k777);
  EXPECT_EQ(log(), "");
}

// In use, through every form of the calls the fake library can leave out.
TEST_F(NvidiaProcesses, InUseThroughEachFormOfTheCalls) {
  power(dir, "active", "auto");
  struct Case {
    const char* name;
    const char* library;
    const char* mode;
    const char* v3Stride;
    std::string records;
  } cases[] = {
      {"_v3 of 32 bytes, newer utilisation call", FAKE_NVML_FULL_DIR, "", "",
       k777 + usage("777", "40\t10\t0\t0\t1\t2\t5000") + k777Memory + k778 +
           usage("778", "-1\t3\t0\t0\t0\t0\t4000") + k778Memory},
      {"_v3 of 24 bytes, older utilisation call", FAKE_NVML_V3_NARROW_DIR, "", "",
       k777 + usage("777", "40\t10\t0\t0\t-1\t-1\t5000") + k777Memory + k778 +
           usage("778", "-1\t3\t0\t0\t-1\t-1\t4000") + k778Memory},
      {"_v2", FAKE_NVML_V2_DIR, "", "",
       k777 + usage("777", "40\t10\t0\t0\t1\t2\t5000") + k777Memory + k778 +
           usage("778", "-1\t3\t0\t0\t0\t0\t4000") + k778Memory},
      {"plain form, no utilisation call", FAKE_NVML_PLAIN_DIR, "", "",
       k777 + k777Memory + k778 + k778Memory},
      // Read with 32-byte entries, the second pid is a memory amount: the
      // compute answer is dropped, the one-entry graphics answer kept.
      {"_v3 entries smaller than the library says", FAKE_NVML_FULL_DIR, "", "24",
       k777 + usage("777", "40\t10\t0\t0\t1\t2\t5000") + k778 +
           usage("778", "-1\t3\t0\t0\t0\t0\t4000") + k778Memory},
      {"no sample since the last time", FAKE_NVML_FULL_DIR, "not-found", "",
       k777 + usage("777", "0\t0\t0\t0\t0\t0\t0") + k777Memory + k778 +
           usage("778", "0\t0\t0\t0\t0\t0\t0") + k778Memory},
      {"MIG mode", FAKE_NVML_FULL_DIR, "mig", "",
       k777 + usage("777", "-1\t-1\t-1\t-1\t-1\t-1\t-1") + k777Memory + k778 +
           usage("778", "-1\t-1\t-1\t-1\t-1\t-1\t-1") + k778Memory},
      // The list outgrows every buffer: the calls give up, bounded.
      {"running list that keeps growing", FAKE_NVML_FULL_DIR, "grow", "",
       k777 + usage("777", "40\t10\t0\t0\t1\t2\t5000")},
  };
  for (const Case& c : cases) {
    env["LD_LIBRARY_PATH"] = c.library;
    env["FAKE_NVML_MODE"] = c.mode;
    env["FAKE_NVML_V3_STRIDE"] = c.v3Stride;
    EXPECT_EQ(records(test::run("--activity-gpu-processes", env).out),
              "gpu-state\t0000:01:00.0\tawake\n" + c.records + kSecondGpu)
        << c.name;
  }
}

// A reader passes the last sample time back: no sample since then means the
// running processes ran nothing, with that time.
TEST_F(NvidiaProcesses, ReaderPassesTheLastSampleTimeBack) {
  power(dir, "active", "auto");
  test::ReaderSession reader({"--activity-reader"}, env);
  EXPECT_EQ(records(reader.request("gpu-processes", "gpu-processes")),
            "gpu-state\t0000:01:00.0\tawake\n" + k777 + usage("777", "40\t10\t0\t0\t1\t2\t5000") +
                k777Memory + k778 + usage("778", "-1\t3\t0\t0\t0\t0\t4000") + k778Memory +
                kSecondGpu);
  EXPECT_EQ(records(reader.request("gpu-processes", "gpu-processes")),
            "gpu-state\t0000:01:00.0\tawake\n" + k777 + usage("777", "0\t0\t0\t0\t0\t0\t5000") +
                k777Memory + k778 + usage("778", "0\t0\t0\t0\t0\t0\t5000") + k778Memory +
                kSecondGpu);
  EXPECT_EQ(reader.finish().status, 0);
  std::string times;
  for (const std::string& line : test::lines(log())) {
    if (line.rfind("utilization-info 0", 0) == 0) times += line + "\n";
  }
  EXPECT_EQ(times,
            "utilization-info 0 0\nutilization-info 0 0\n"
            "utilization-info 0 5000\n");
}

}  // namespace
}  // namespace vantrel
