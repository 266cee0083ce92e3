// SPDX-License-Identifier: MIT
#include "gpu/gpu_discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gpu/gpu_vendors.h"
#include "gpu_fixtures.h"
#include "open_log.h"
#include "support/harness.h"
#include "util/files.h"

namespace vantrel {
namespace {

using test::FixtureTree;

constexpr const char* kDatabase =
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t73bf  Navi 21\n"
    "8086  Intel Corporation\n"
    "\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]\n";

class Discovery : public ::testing::Test {
 protected:
  GpuDiscovery discover() {
    return discoverDrmGpus(tree.path("sys"), tree.path("proc"), tree.path("pci.ids"));
  }
  // The card entries in the order the directory yields them.
  std::vector<std::string> listedCards() {
    std::vector<std::string> cards;
    for (const std::string& name : listDirectory(tree.path("sys/class/drm"))) {
      if (isCardEntry(name)) cards.push_back(name);
    }
    return cards;
  }

  FixtureTree tree;
};

TEST(CardEntry, OnlyCardAndDigits) {
  for (const char* name : {"card0", "card12"}) EXPECT_TRUE(isCardEntry(name)) << name;
  for (const char* name : {"card", "card0-DP-1", "card0-HDMI-A-1", "renderD128", "version", "Card0",
                           "card-1", "xcard0"})
    EXPECT_FALSE(isCardEntry(name)) << name;
}

TEST(VendorName, KnownVendorsAndTheRest) {
  EXPECT_EQ(gpuVendor("8086").name, "Intel");
  EXPECT_EQ(gpuVendor("1002").name, "AMD");
  EXPECT_EQ(gpuVendor("10de").name, "NVIDIA");
  EXPECT_EQ(gpuVendor("1af4").name, "GPU");
  EXPECT_EQ(gpuVendor("").name, "GPU");
}

TEST_F(Discovery, FindsCardsButNotConnectorsOrRenderNodes) {
  tree.apply(test::amdDiscrete());
  tree.apply(test::intelTwoGts());
  tree.apply(
      "sys/class/drm/card0-DP-1/\n"
      "sys/class/drm/card0-HDMI-A-1/\n"
      "sys/class/drm/renderD128/\n"
      "sys/class/drm/card/\n"
      "sys/class/drm/version: drm 1.1.0 20060810\\n\n");
  tree.write("pci.ids", kDatabase);  // lists both devices under other names
  GpuDiscovery found = discover();
  ASSERT_EQ(found.gpus.size(), 2u);
  std::vector<std::string> cards = listedCards();
  ASSERT_EQ(cards.size(), 2u);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const GpuRecord& gpu = found.gpus[i];
    const bool amd = cards[i] == "card1";
    EXPECT_EQ(gpu.pciAddress, amd ? "0000:03:00.0" : "0000:00:02.0");
    EXPECT_EQ(gpu.cardPath, tree.path("sys") + "/class/drm/" + cards[i]);
    EXPECT_EQ(gpu.devicePath, gpu.cardPath + "/device");
    EXPECT_EQ(gpu.vendorId, amd ? "1002" : "8086");
    EXPECT_EQ(gpu.vendorName, amd ? "AMD" : "Intel");
    EXPECT_EQ(gpu.driver, amd ? "amdgpu" : "i915");
    // product_name is used as read (trimmed); the database is not consulted.
    EXPECT_EQ(gpu.productName, amd ? "AMD Radeon\tRX 6800 XT" : "Intel Iris Xe");
    EXPECT_EQ(gpu.busyPercent, -1.0);
    EXPECT_EQ(gpu.memoryKind, "unknown");
  }
  EXPECT_FALSE(found.nvidiaPresent);
}

TEST_F(Discovery, NamesFromTheDatabaseThenTheVendor) {
  tree.apply(test::pciGpu("card0", "0000:00:02.0", "0x8086", "0x46a6", "i915"));
  tree.apply(test::pciGpu("card1", "0000:03:00.0", "0x1002", "0x7480", "amdgpu"));
  tree.write("pci.ids", kDatabase);
  GpuDiscovery found = discover();
  ASSERT_EQ(found.gpus.size(), 2u);
  for (const GpuRecord& gpu : found.gpus) {
    EXPECT_EQ(gpu.productName, gpu.vendorId == "8086"
                                   ? "Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics]"
                                   : "AMD GPU");
  }
  tree.remove("pci.ids");
  for (const GpuRecord& gpu : discover().gpus) EXPECT_EQ(gpu.productName, gpu.vendorName + " GPU");
}

// The GPUs without a product name are all named from one pass over the
// database; with every GPU named by its driver the database is not opened.
TEST_F(Discovery, DatabaseIsOpenedOnceForAllUnnamedGpus) {
  tree.apply(test::pciGpu("card0", "0000:00:02.0", "0x8086", "0x46a6", "i915"));
  tree.apply(test::pciGpu("card1", "0000:03:00.0", "0x1002", "0x73bf", "amdgpu"));
  tree.apply(test::pciGpu("card2", "0000:04:00.0", "0x1002", "0x73bf", "amdgpu"));
  tree.apply(test::pciGpu("card3", "0000:05:00.0", "0x1af4", "0x1050", "virtio"));
  tree.write("pci.ids", kDatabase);
  test::OpenLog opens(tree.root());
  std::map<std::string, std::string> names;
  for (const GpuRecord& gpu : discover().gpus) names[gpu.pciAddress] = gpu.productName;
  EXPECT_EQ(names, (std::map<std::string, std::string>{
                       {"0000:00:02.0", "Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics]"},
                       {"0000:03:00.0", "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21"},
                       {"0000:04:00.0", "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21"},
                       {"0000:05:00.0", "GPU GPU"}}));
  EXPECT_EQ(opens.takeCounts()["pci.ids"], 1);

  for (const char* address : {"0000:00:02.0", "0000:03:00.0", "0000:04:00.0", "0000:05:00.0"})
    tree.write(test::gpuDevicePath(address) + "/product_name", "Named\n");
  for (const GpuRecord& gpu : discover().gpus) EXPECT_EQ(gpu.productName, "Named");
  EXPECT_EQ(opens.takeCounts().count("pci.ids"), 0u);
}

TEST_F(Discovery, AddressIsLowerCasedAndEachDeviceAppearsOnce) {
  tree.apply(test::pciGpu("card0", "0000:0A:00.0", "0x1002", "0x73bf", "amdgpu"));
  // A second card of the same device, as some drivers create.
  tree.apply("sys/class/drm/card1 -> ../../devices/pci0000:00/0000:00:01.0/0000:0A:00.0/drm/card0");
  tree.write("pci.ids", kDatabase);
  GpuDiscovery found = discover();
  ASSERT_EQ(found.gpus.size(), 1u);
  EXPECT_EQ(found.gpus[0].pciAddress, "0000:0a:00.0");
  EXPECT_EQ(found.gpus[0].cardPath, tree.path("sys/class/drm/") + listedCards().front());
  EXPECT_EQ(found.gpus[0].productName, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21");
}

TEST_F(Discovery, PlatformGpuIsKeyedByItsCard) {
  tree.apply(test::armPlatformGpu());
  GpuDiscovery found = discover();
  ASSERT_EQ(found.gpus.size(), 1u);
  const GpuRecord& gpu = found.gpus[0];
  EXPECT_EQ(gpu.pciAddress, "card0");
  EXPECT_EQ(gpu.vendorId, "");
  EXPECT_EQ(gpu.vendorName, "GPU");
  EXPECT_EQ(gpu.driver, "panfrost");
  EXPECT_EQ(gpu.productName, "GPU GPU");
}

TEST_F(Discovery, MissingPiecesFallBack) {
  // No driver link, an unreadable vendor file (a directory), an empty
  // product_name; and a card whose device link dangles is no GPU at all.
  tree.apply(
      "sys/devices/pci0000:00/0000:00:01.0/0000:07:00.0/vendor/\n"
      "sys/devices/pci0000:00/0000:00:01.0/0000:07:00.0/product_name:\n"
      "sys/devices/pci0000:00/0000:00:01.0/0000:07:00.0/drm/card3/device -> ../../../0000:07:00.0\n"
      "sys/class/drm/card3 -> ../../devices/pci0000:00/0000:00:01.0/0000:07:00.0/drm/card3\n"
      "sys/class/drm/card4/device -> ../../nowhere\n");
  GpuDiscovery found = discover();
  ASSERT_EQ(found.gpus.size(), 1u);
  EXPECT_EQ(found.gpus[0].pciAddress, "0000:07:00.0");
  EXPECT_EQ(found.gpus[0].vendorName, "GPU");
  EXPECT_EQ(found.gpus[0].driver, "unknown");
  EXPECT_EQ(found.gpus[0].productName, "GPU GPU");
}

TEST_F(Discovery, NvidiaPresenceFromTheVendorOrTheDriversProcEntries) {
  tree.apply(test::pciGpu("card0", "0000:01:00.0", "0x10de", "0x2204", "nvidia"));
  GpuDiscovery found = discover();
  ASSERT_EQ(found.gpus.size(), 1u);
  EXPECT_EQ(found.gpus[0].vendorName, "NVIDIA");
  EXPECT_EQ(found.gpus[0].productName, "NVIDIA GPU");
  EXPECT_TRUE(found.nvidiaPresent);

  FixtureTree bare;
  bare.apply("proc/driver/nvidia/gpus/");
  EXPECT_FALSE(discoverDrmGpus(bare.path("sys"), bare.path("proc")).nvidiaPresent);
  bare.apply("proc/driver/nvidia/gpus/0000:01:00.0/information: Model: x\\n");
  found = discoverDrmGpus(bare.path("sys"), bare.path("proc"));
  EXPECT_TRUE(found.gpus.empty());
  EXPECT_TRUE(found.nvidiaPresent);
}

}  // namespace
}  // namespace vantrel
