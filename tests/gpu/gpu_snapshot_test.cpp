// SPDX-License-Identifier: MIT
// The gpus snapshot: the metric-number format, the merge of NVIDIA readings,
// and whole snapshots of fixture machines through the built binary.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/gpu_collector.h"
#include "gpu/nvidia_source.h"
#include "gpu_fixtures.h"
#include "support/harness.h"

namespace vantrel {
namespace {

TEST(MetricNumber, WholeNumbersTwoDecimalsOrUnknown) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {42, "42"},
      {42.00004, "42"},
      {41.99996, "42"},
      {42.5, "42.50"},
      {37.25, "37.25"},
      {42.0002, "42.00"},
      {0, "0"},
      {-0.0, "0"},
      {0.00004, "0"},
      {-1, "-1"},
      {-0.001, "-1"},
      {std::nan(""), "-1"},
      {inf, "-1"},
      {-inf, "-1"},
      {1850, "1850"},
      {1e19, "10000000000000000000"},
      {2.5e15 + 0.5, "2500000000000000.50"},
      {4503599627370497.0, "4503599627370497"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatMetric(c.value), c.expected) << c.value;
  // The largest doubles are whole numbers and are written out in full.
  const std::string largest = formatMetric(std::numeric_limits<double>::max());
  EXPECT_EQ(largest.size(), 309u);
  EXPECT_EQ(largest.substr(0, 6), "179769");
}

GpuRecord discovered(const std::string& address, const std::string& vendorId) {
  GpuRecord gpu;
  gpu.pciAddress = address;
  gpu.vendorId = vendorId;
  gpu.vendorName = "GPU";
  gpu.driver = "unknown";
  gpu.productName = "from sysfs";
  gpu.cardPath = "/sys/class/drm/card0";
  gpu.devicePath = "/sys/class/drm/card0/device";
  return gpu;
}

NvidiaDeviceSample sample(const std::string& busId, const std::string& name, double busy,
                          std::uint64_t used, std::uint64_t total, double mhz) {
  NvidiaDeviceSample s;
  s.busId = busId;
  s.name = name;
  s.utilisationPercent = busy;
  s.memoryUsedBytes = used;
  s.memoryTotalBytes = total;
  s.graphicsClockMhz = mhz;
  return s;
}

TEST(MergeNvidiaSamples, FoundGpusTakeTheReadingsAndOthersAreAppended) {
  std::vector<GpuRecord> gpus{discovered("0000:01:00.0", "1234"), discovered("card0", "")};
  gpus[0].frequencyMhz = 500;  // a sysfs reading the library overrides even with -1
  gpus[1].memoryUsedBytes = 7;
  mergeNvidiaSamples(gpus, {sample("0000:02:00.0", "", 12, 5, 0, 300),
                            sample("0000:01:00.0", "RTX 3090", 37.5, 30, 20, -1),
                            sample("0000:02:00.0", "Second", 1, 1, 2, 3)});
  ASSERT_EQ(gpus.size(), 3u);
  const GpuRecord& found = gpus[0];
  EXPECT_EQ(found.vendorId, "1234");  // kept
  EXPECT_EQ(found.vendorName, "NVIDIA");
  EXPECT_EQ(found.driver, "nvidia");
  EXPECT_EQ(found.productName, "RTX 3090");
  EXPECT_EQ(found.busyPercent, 37.5);
  EXPECT_EQ(found.frequencyMhz, -1);
  EXPECT_EQ(found.memoryUsedBytes, 20);  // clamped to the total
  EXPECT_EQ(found.memoryTotalBytes, 20);
  EXPECT_EQ(found.memoryKind, "vram");
  EXPECT_EQ(gpus[1].memoryUsedBytes, 7);  // another GPU is left alone

  // Appended once, then found by the later sample of the same bus ID.
  const GpuRecord& added = gpus[2];
  EXPECT_EQ(added.pciAddress, "0000:02:00.0");
  EXPECT_EQ(added.vendorId, "10de");
  EXPECT_EQ(added.cardPath, "");
  EXPECT_EQ(added.devicePath, "");
  EXPECT_EQ(added.productName, "Second");
  EXPECT_EQ(added.memoryTotalBytes, 2);

  // A sample without name or memory total keeps the name and memory fields.
  std::vector<GpuRecord> lone;
  mergeNvidiaSamples(lone, {sample("0000:02:00.0", "", 12, 5, 0, 300)});
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].productName, "NVIDIA GPU");
  EXPECT_EQ(lone[0].memoryUsedBytes, -1);
  EXPECT_EQ(lone[0].memoryTotalBytes, -1);
  EXPECT_EQ(lone[0].memoryKind, "unknown");
  EXPECT_EQ(lone[0].busyPercent, 12);
  EXPECT_EQ(lone[0].frequencyMhz, 300);
}

// A fixture can list any number of GPUs; each bus ID still maps to the first
// record that has it, across appends.
TEST(MergeNvidiaSamples, ManySamplesKeepOneRecordPerBusId) {
  std::vector<GpuRecord> gpus{discovered("0000:0:00.5", "")};
  std::vector<NvidiaDeviceSample> samples;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20000; ++i) {
      samples.push_back(
          sample("0000:" + std::to_string(i) + ":00.5", round ? "again" : "", round, 0, 0, i));
    }
  }
  mergeNvidiaSamples(gpus, samples);
  ASSERT_EQ(gpus.size(), 20000u);
  EXPECT_EQ(gpus[0].pciAddress, "0000:0:00.5");
  EXPECT_EQ(gpus[0].productName, "again");
  EXPECT_EQ(gpus[19999].pciAddress, "0000:19999:00.5");
  EXPECT_EQ(gpus[19999].busyPercent, 1);
  EXPECT_EQ(gpus[19999].frequencyMhz, 19999);
}

namespace e2e {

using test::FixtureTree;

const std::string kHead = "schema\tactivity-gpus\t1\nsample\t812.50\n";

class GpuSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.apply("proc/uptime: 812.50 3000.00\\n\nproc/self/\nsys/class/\n");
    env = test::fixtureEnvironment(tree);
  }
  std::string snapshot() { return test::run("--activity-gpus", env).out; }
  void useNvidiaFixture(const std::string& content) {
    tree.write("nvidia.tsv", content);
    env["ZORVIK_SYSTEM_STATS_NVIDIA_FIXTURE_PATH"] = tree.path("nvidia.tsv");
  }

  FixtureTree tree;
  std::map<std::string, std::string> env;
};

TEST_F(GpuSnapshot, NoGpuGivesOnlyTheFramingLines) {
  EXPECT_EQ(snapshot(), kHead);
  tree.apply("sys/class/drm/renderD128/\nsys/class/drm/card0-DP-1/\nproc/driver/nvidia/gpus/");
  EXPECT_EQ(snapshot(), kHead);
}

TEST_F(GpuSnapshot, AmdDiscreteCard) {
  tree.apply(test::amdDiscrete());
  EXPECT_EQ(snapshot(),
            kHead +
                "gpu\t0000:03:00.0\tAMD\tamdgpu\tAMD Radeon RX 6800 XT\t37\t1073741824\t"
                "8589934592\tvram\t1850\n");
}

TEST_F(GpuSnapshot, AmdApuIntelIgpuAndArmPlatformGpu) {
  tree.apply(test::amdApu());
  EXPECT_EQ(snapshot(), kHead +
                            "gpu\t0000:05:00.0\tAMD\tamdgpu\tAMD Radeon 680M\t3\t2147483648\t-1\t"
                            "shared\t1800\n");

  FixtureTree intel;
  intel.apply(test::intelTwoGts());
  intel.apply("proc/uptime: 812.50 3000.00\\n");
  EXPECT_EQ(test::run("--activity-gpus", test::fixtureEnvironment(intel)).out,
            kHead + "gpu\t0000:00:02.0\tIntel\ti915\tIntel Iris Xe\t-1\t-1\t-1\tunknown\t1200\n");

  FixtureTree arm;
  arm.apply(test::armPlatformGpu());
  arm.apply("proc/uptime: 812.50 3000.00\\n");
  EXPECT_EQ(test::run("--activity-gpus", test::fixtureEnvironment(arm)).out,
            kHead + "gpu\tcard0\tArm\tpanfrost\trockchip,rk3568-mali\t-1\t-1\t-1\tunknown\t600\n");
}

TEST_F(GpuSnapshot, NvidiaReadingsAreMergedByBusIdAndOthersAppended) {
  tree.apply(test::nvidiaCard());
  useNvidiaFixture(
      "00000000:02:00.0\t\t12\t5\t0\t300\n"
      "00000000:01:00.0\tNVIDIA GeForce RTX 3090\t37.5\t1073741824\t25769803776\t1695\n");
  EXPECT_EQ(snapshot(),
            kHead +
                "gpu\t0000:01:00.0\tNVIDIA\tnvidia\tNVIDIA GeForce RTX 3090\t37.50\t"
                "1073741824\t25769803776\tvram\t1695\n"
                "gpu\t0000:02:00.0\tNVIDIA\tnvidia\tNVIDIA GPU\t12\t-1\t-1\tunknown\t300\n");
}

TEST_F(GpuSnapshot, NvidiaDriverWithoutCardAsksTheLibraryOrFixture) {
  // No DRM card: the proc entry of the NVIDIA driver is enough; with the
  // fixture set even that is not needed.
  useNvidiaFixture("0000:65:00.0\tTesla\t0\t0\t0\t\n");
  EXPECT_EQ(snapshot(),
            kHead + "gpu\t0000:65:00.0\tNVIDIA\tnvidia\tTesla\t0\t-1\t-1\tunknown\t-1\n");
  tree.remove("nvidia.tsv");  // unreadable: an empty list
  EXPECT_EQ(snapshot(), kHead);
}

TEST_F(GpuSnapshot, ReaderKeepsTheGpuListAndRefreshesTheReadings) {
  tree.apply(test::amdDiscrete());
  useNvidiaFixture("00000000:02:00.0\tAdded\t12\t5\t10\t300\n");
  test::ReaderSession reader({"--activity-reader"}, env);
  const std::string amd =
      "gpu\t0000:03:00.0\tAMD\tamdgpu\tAMD Radeon RX 6800 "
      "XT\t37\t1073741824\t8589934592\tvram\t1850\n";
  EXPECT_EQ(reader.request("gpus", "gpus"),
            kHead + amd + "gpu\t0000:02:00.0\tNVIDIA\tnvidia\tAdded\t12\t5\t10\tvram\t300\n" +
                "snapshot-end\tgpus\n");

  // A card that appears later is not noticed; the NVIDIA-only GPU stays
  // listed without readings; the AMD readings are read afresh.
  tree.apply(test::intelTwoGts());
  tree.write("nvidia.tsv", "");
  tree.write(test::gpuDevicePath("0000:03:00.0") + "/gpu_busy_percent", "99.5\n");
  tree.remove(test::gpuDevicePath("0000:03:00.0") + "/mem_info_vram_used");
  EXPECT_EQ(
      reader.request("gpus", "gpus"),
      kHead +
          "gpu\t0000:03:00.0\tAMD\tamdgpu\tAMD Radeon RX 6800 XT\t99.50\t5\t-1\tshared\t1850\n" +
          "gpu\t0000:02:00.0\tNVIDIA\tnvidia\tAdded\t-1\t-1\t-1\tunknown\t-1\n" +
          "snapshot-end\tgpus\n");
  EXPECT_EQ(reader.finish().status, 0);
}

// Names taken from the tree (the device directory, the driver link) cannot
// split or end the record line.
TEST_F(GpuSnapshot, NamesFromTheTreeStayOneField) {
  tree.apply(test::pciGpu("card0", "0000:03:00.0\tx", "0x1af4", "0x1050", "virtio"));
  tree.write(test::gpuDevicePath("0000:03:00.0\tx") + "/product_name", "Virtual GPU\n");
  tree.mkdir("sys/bus/pci/drivers/odd\tdriver\nname");
  tree.symlink(test::gpuDevicePath("0000:03:00.0\tx") + "/driver",
               "../../../../bus/pci/drivers/odd\tdriver\nname");
  EXPECT_EQ(
      snapshot(),
      kHead + "gpu\t0000:03:00.0 x\tGPU\todd driver name\tVirtual GPU\t-1\t-1\t-1\tunknown\t-1\n");
}

// A sys root whose name holds wildcard characters reads its own files, not
// those of a sibling that the unescaped name would match as a pattern.
TEST_F(GpuSnapshot, SysRootWithWildcardCharactersIsTakenLiterally) {
  tree.apply(test::intelTwoGts());
  const std::string odd = "sys[1]*?\\x";
  std::filesystem::rename(tree.path("sys"), tree.path(odd));
  tree.write("sys1abx/class/drm/card0/gt/gt0/rps_act_freq_mhz", "2000\n");
  env["ZORVIK_SYSTEM_STATS_SYS_PATH"] = tree.path(odd);
  EXPECT_EQ(snapshot(),
            kHead + "gpu\t0000:00:02.0\tIntel\ti915\tIntel Iris Xe\t-1\t-1\t-1\tunknown\t1200\n");
}

// The collector takes the PCI ID database to read names from, so a caller
// never depends on the host's own database.
TEST_F(GpuSnapshot, CollectorReadsTheDatabaseItIsGiven) {
  tree.apply(test::pciGpu("card0", "0000:03:00.0", "0x1af4", "0x1050", "virtio"));
  tree.write("pci.ids", "1af4  Red Hat, Inc.\n\t1050  Virtio 1.0 GPU\n");
  SourcePaths paths;
  paths.procRoot = tree.path("proc");
  paths.sysRoot = tree.path("sys");
  const std::string record =
      "\tGPU\tvirtio\tRed Hat, Inc. Virtio 1.0 GPU\t-1\t-1\t-1\tunknown\t-1\n";
  std::ostringstream named;
  GpuCollector(paths, 1, tree.path("pci.ids")).writeSnapshot(named);
  EXPECT_EQ(named.str(), kHead + "gpu\t0000:03:00.0" + record);
  std::ostringstream unnamed;
  GpuCollector(paths, 1, tree.path("missing.ids")).writeSnapshot(unnamed);
  EXPECT_EQ(unnamed.str(),
            kHead + "gpu\t0000:03:00.0\tGPU\tvirtio\tGPU GPU\t-1\t-1\t-1\tunknown\t-1\n");
}

// gpu-memory records come in no defined order within a kind: each run of
// records of one kind is sorted, the order of the runs is kept.
std::string sortedMemoryRecords(const std::string& output) {
  std::vector<std::string> all = test::lines(output);
  auto kind = [](const std::string& line) {
    return line.rfind("gpu-memory\t", 0) == 0 ? test::fields(line)[2] : std::string();
  };
  for (auto run = all.begin(); run != all.end();) {
    auto end =
        std::find_if(run, all.end(), [&](const std::string& l) { return kind(l) != kind(*run); });
    if (!kind(*run).empty()) std::sort(run, end);
    run = end;
  }
  std::string joined;
  for (const std::string& line : all) joined += line + "\n";
  return joined;
}

TEST_F(GpuSnapshot, DrmClientsGiveEngineAndMemoryRecords) {
  tree.apply(test::amdDiscrete());
  tree.apply(test::intelTwoGts());
  tree.apply(R"(
    proc/4242/fd/7 -> /dev/dri/renderD128
    proc/4242/fd/8 -> /dev/dri/card1
    proc/4242/fd/9 -> /home/user/notes.txt
    proc/4242/fdinfo/7: pos:\t0\nflags:\t02100002\ndrm-driver:\tamdgpu\ndrm-client-id:\t7\ndrm-pdev:\t0000:03:00.0\ndrm-engine-gfx:\t987 ns\ndrm-resident-vram:\t2 KiB\ndrm-resident-gtt:\t3 MiB\n
    proc/4242/fdinfo/8: drm-client-id:\t7\ndrm-pdev:\t0000:03:00.0\ndrm-engine-gfx:\t987 ns\ndrm-resident-vram:\t2 KiB\n
    proc/4242/fdinfo/9: pos:\t0\n
    proc/4300/fd/3 -> /dev/dri/renderD129
    proc/4300/fdinfo/3: drm-driver:\ti915\ndrm-pdev:\t0000:00:02.0\ndrm-client-id:\t12\ndrm-cycles-rcs:\t50\ndrm-total-cycles-rcs:\t900\ndrm-engine-capacity-rcs:\t2\ndrm-resident-system0:\t1 GiB\n
    proc/4400/fd/4 -> /dev/dri/renderD130
    proc/4400/fdinfo/4: drm-client-id:\t3\ndrm-pdev:\t0000:09:00.0\ndrm-engine-gfx:\t5 ns\n
  )");
  const std::string output = snapshot();
  std::string gpus;
  for (const std::string& line : test::lines(output)) {
    if (line.rfind("gpu\t", 0) == 0) gpus += line + "\n";
  }
  EXPECT_EQ(sortedMemoryRecords(output), kHead + gpus +
                                             "engine\t0000:03:00.0\t7\tgfx\t987\t-1\t1\ttime\n"
                                             "engine\t0000:00:02.0\t12\trcs\t50\t900\t2\tcycles\n"
                                             "gpu-memory\t0000:03:00.0\tvram\t2048\n"
                                             "gpu-memory\t0000:00:02.0\tshared\t1073741824\n"
                                             "gpu-memory\t0000:03:00.0\tshared\t3145728\n");
  EXPECT_EQ(test::lines(gpus).size(), 2u);
}

// GPUs of the system-on-chip, their clients known by the node they opened.
class PlatformSnapshot : public GpuSnapshot {
 protected:
  // Process pid's descriptor fd on /dev/dri/node, with its fdinfo lines.
  void addClient(const std::string& pid, const std::string& fd, const std::string& node,
                 const std::string& fdinfo) {
    tree.symlink("proc/" + pid + "/fd/" + fd, "/dev/dri/" + node);
    tree.write("proc/" + pid + "/fdinfo/" + fd, "pos:\t0\nflags:\t02100002\n" + fdinfo);
  }
};

const std::string kMali =
    "gpu\tcard0\tArm\tpanfrost\trockchip,rk3568-mali\t-1\t-1\t-1\tunknown\t600\n";
const std::string kAmd =
    "gpu\t0000:03:00.0\tAMD\tamdgpu\tAMD Radeon RX 6800 "
    "XT\t37\t1073741824\t8589934592\tvram\t1850\n";

TEST_F(PlatformSnapshot, MaliWithAClient) {
  tree.apply(test::armPlatformGpu());
  addClient("700", "9", "renderD128",
            "drm-driver:\tpanfrost\ndrm-client-id:\t14\n"
            "drm-engine-fragment:\t1846584880 ns\ndrm-cycles-fragment:\t1424359409\n"
            "drm-maxfreq-fragment:\t799999987 Hz\ndrm-curfreq-fragment:\t799999987 Hz\n"
            "drm-engine-vertex-tiler:\t71932239 ns\ndrm-cycles-vertex-tiler:\t52617357\n"
            "drm-total-memory:\t290 MiB\ndrm-resident-memory:\t36496 KiB\n");
  EXPECT_EQ(snapshot(), kHead + kMali +
                            "engine\tcard0\t14\tfragment\t1846584880\t-1\t1\ttime\n"
                            "engine\tcard0\t14\tvertex-tiler\t71932239\t-1\t1\ttime\n"
                            "gpu-memory\tcard0\tshared\t37371904\n");
}

TEST_F(PlatformSnapshot, AdrenoTimeAndCyclesInEitherOrder) {
  const std::string device = "soc/3d00000.gpu";
  tree.apply(test::platformDevice(device, "msm", "qcom,adreno-43050a01\\0qcom,adreno\\0",
                                  {"card0", "renderD128"}));
  tree.write(test::platformDevicePath(device) + "/devfreq/3d00000.gpu/cur_freq", "680000000\n");
  addClient("800", "5", "renderD128",
            "drm-driver:\tmsm\ndrm-client-id:\t3\ndrm-engine-gpu:\t4000 ns\n"
            "drm-cycles-gpu:\t300\ndrm-maxfreq-gpu:\t1250000000 Hz\n"
            "drm-resident-memory:\t6 MiB\n");
  addClient("801", "5", "card0",
            "drm-driver:\tmsm\ndrm-client-id:\t4\ndrm-cycles-gpu:\t700\n"
            "drm-engine-gpu:\t9000 ns\ndrm-maxfreq-gpu:\t1250000000 Hz\n");
  EXPECT_EQ(snapshot(),
            kHead + "gpu\tcard0\tQualcomm\tmsm\tqcom,adreno-43050a01\t-1\t-1\t-1\tunknown\t680\n" +
                "engine\tcard0\t3\tgpu\t4000\t-1\t1\ttime\n"
                "engine\tcard0\t4\tgpu\t9000\t-1\t1\ttime\n"
                "gpu-memory\tcard0\tshared\t6291456\n");
}

// A Raspberry Pi 4: the GPU (v3d) and the display controller (vc4) are two
// devices with a card each; only the GPU has a render node. The compositor's
// client of the display card gives no records.
TEST_F(PlatformSnapshot, BoardWithADisplayCardAndARenderGpu) {
  tree.apply(
      test::platformDevice("soc/fec00000.v3d", "v3d", "brcm,2711-v3d\\0", {"card0", "renderD128"}));
  tree.apply(test::platformDevice("gpu", "vc4-drm", "brcm,bcm2711-vc5\\0", {"card1"}));
  addClient("900", "12", "card1", "drm-driver:\tvc4\ndrm-client-id:\t1\n");
  addClient("901", "7", "renderD128",
            "drm-driver:\tv3d\ndrm-client-id:\t2\ndrm-engine-bin:\t10 ns\n"
            "drm-engine-render:\t20 ns\n");
  EXPECT_EQ(snapshot(), kHead +
                            "gpu\tcard0\tBroadcom\tv3d\tbrcm,2711-v3d\t-1\t-1\t-1\tunknown\t-1\n"
                            "engine\tcard0\t2\tbin\t10\t-1\t1\ttime\n"
                            "engine\tcard0\t2\trender\t20\t-1\t1\ttime\n");
}

// A PC's boot framebuffer left next to the GPU's own card is not listed.
TEST_F(PlatformSnapshot, BootFramebufferNextToAPciGpu) {
  tree.apply(test::amdDiscrete());
  tree.apply(test::platformDevice("simple-framebuffer.0", "simple-framebuffer", "", {"card0"}));
  addClient("900", "12", "card0", "drm-driver:\tsimpledrm\ndrm-client-id:\t1\n");
  EXPECT_EQ(snapshot(), kHead + kAmd);
}

// An ARM board with a PCIe GPU: each GPU's client is matched, the one by its
// drm-pdev line, the other by its node.
TEST_F(PlatformSnapshot, PciAndPlatformGpuEachWithAClient) {
  tree.apply(test::amdDiscrete());
  tree.apply(test::drmNode(test::gpuDevicePath("0000:03:00.0"), "renderD129"));
  tree.apply(test::armPlatformGpu());
  addClient("700", "4", "renderD129",
            "drm-driver:\tamdgpu\ndrm-client-id:\t7\ndrm-pdev:\t0000:03:00.0\n"
            "drm-engine-gfx:\t987 ns\ndrm-resident-vram:\t2 KiB\n");
  addClient("700", "5", "renderD128",
            "drm-driver:\tpanfrost\ndrm-client-id:\t7\ndrm-engine-fragment:\t55 ns\n"
            "drm-cycles-fragment:\t44\ndrm-resident-memory:\t3 KiB\n");
  std::string gpus;
  const std::string output = snapshot();
  for (const std::string& line : test::lines(output)) {
    if (line.rfind("gpu\t", 0) == 0) gpus += line + "\n";
  }
  EXPECT_EQ(test::lines(gpus).size(), 2u);
  EXPECT_NE(gpus.find(kAmd), std::string::npos);
  EXPECT_NE(gpus.find(kMali), std::string::npos);
  EXPECT_EQ(output, kHead + gpus +
                        "engine\t0000:03:00.0\t7\tgfx\t987\t-1\t1\ttime\n"
                        "engine\tcard0\t7\tfragment\t55\t-1\t1\ttime\n"
                        "gpu-memory\t0000:03:00.0\tvram\t2048\n"
                        "gpu-memory\tcard0\tshared\t3072\n");
}

}  // namespace e2e

}  // namespace
}  // namespace vantrel
