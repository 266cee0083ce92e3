// SPDX-License-Identifier: MIT
#include "gpu/gpu_discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "gpu/drm_nodes.h"
#include "gpu/gpu_vendors.h"
#include "gpu_fixtures.h"
#include "open_log.h"
#include "support/harness.h"
#include "util/files.h"

namespace vantrel {
namespace {

using test::FixtureTree;

// Runs DRM GPU discovery over small made-up sysfs and procfs trees and checks the records that
// come back. A fixture test lays out its tree first and then calls discover(), which hands over
// the tree's sys, proc and pci.ids paths. Each call reads the tree as it stands, so several tests
// change a file and discover again to compare. The plain tests check the helpers behind those
// records, for card names, vendor names and device tree entries, on literal input.
constexpr const char* kDatabase =
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t73bf  Navi 21\n"
    "8086  Intel Corporation\n"
    "\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]\n";

// The DRM nodes of a GPU, which come in directory order.
std::set<std::string> nodeSet(const GpuRecord& gpu) {
  // The set drops order and repeats, so the comparisons check which nodes are present and nothing
  // about their sequence.
  return {gpu.drmNodes.begin(), gpu.drmNodes.end()};
}

// GoogleTest builds a new fixture object for each test, so no test sees files that another one
// wrote.
class Discovery : public ::testing::Test {
 protected:
  // The pci.ids path is passed even when a test never wrote that file; those tests get the
  // fallback names.
  GpuDiscovery discover() {
    return discoverDrmGpus(tree.path("sys"), tree.path("proc"), tree.path("pci.ids"));
  }
  // The card entries in the order the directory yields them.
  std::vector<std::string> listedCards() {
    std::vector<std::string> cards;
    // Left unsorted on purpose: tests pair this list with the discovered GPUs by index, and a file
    // system may yield card1 before card0.
    for (const std::string& name : listDirectory(tree.path("sys/class/drm"))) {
      if (isCardEntry(name)) cards.push_back(name);
    }
    return cards;
  }

  FixtureTree tree;
};

TEST(CardEntry, OnlyCardAndDigits) {
  for (const char* name : {"card0", "card12"}) EXPECT_TRUE(isCardEntry(name)) << name;
  // The digits must run to the end of the name, which rules out connectors such as card0-DP-1, and
  // at least one is required. Matching is case-sensitive and starts at the first character.
  for (const char* name : {"card", "card0-DP-1", "card0-HDMI-A-1", "renderD128", "version", "Card0",
                           "card-1", "xcard0"})
    EXPECT_FALSE(isCardEntry(name)) << name;
}

// IDs are given as the records hold them, in hex without the 0x prefix. An ID outside the known
// vendors yields the generic "GPU", so names built from the vendor still read as something.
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
  // An ASSERT, since the lines below index into the vector: a wrong size ends the test here
  // instead of reading past the end.
  ASSERT_EQ(found.gpus.size(), 2u);
  std::vector<std::string> cards = listedCards();
  ASSERT_EQ(cards.size(), 2u);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const GpuRecord& gpu = found.gpus[i];
    // Which GPU sits at index i depends on directory order, so the expected values are picked by
    // card name.
    const bool amd = cards[i] == "card1";
    EXPECT_EQ(gpu.pciAddress, amd ? "0000:03:00.0" : "0000:00:02.0");
    // The path goes through the class directory as listed; it is not resolved to the place under
    // sys/devices that the link points to.
    EXPECT_EQ(gpu.cardPath, tree.path("sys") + "/class/drm/" + cards[i]);
    EXPECT_EQ(gpu.devicePath, gpu.cardPath + "/device");
    EXPECT_EQ(gpu.vendorId, amd ? "1002" : "8086");
    EXPECT_EQ(gpu.vendorName, amd ? "AMD" : "Intel");
    // Trimming touches only the ends: the tab inside "AMD Radeon\tRX 6800 XT" survives, unlike in
    // device tree names, where a tab becomes a space.
    EXPECT_EQ(gpu.driver, amd ? "amdgpu" : "i915");
    // product_name is used as read (trimmed); the database is not consulted.
    EXPECT_EQ(gpu.productName, amd ? "AMD Radeon\tRX 6800 XT" : "Intel Iris Xe");
    // Discovery takes no readings. The load stays at -1, which cannot be mistaken for an idle GPU
    // at 0.
    EXPECT_EQ(gpu.busyPercent, -1.0);
    EXPECT_EQ(gpu.memoryKind, "unknown");
  }
  EXPECT_FALSE(found.nvidiaPresent);
}

TEST_F(Discovery, NamesFromTheDatabaseThenTheVendor) {
  tree.apply(test::pciGpu("card0", "0000:00:02.0", "0x8086", "0x46a6", "i915"));
  // The database lists vendor 1002 but not device 7480. A vendor match alone is not enough: the
  // name becomes "AMD GPU", not the database's long vendor text.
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
  // Looping over a member of the returned temporary is sound: the range-for keeps the whole
  // GpuDiscovery alive until the loop ends.
  for (const GpuRecord& gpu : discover().gpus) EXPECT_EQ(gpu.productName, gpu.vendorName + " GPU");
}

// The GPUs without a product name are all named from one pass over the
// database; with every GPU named by its driver the database is not opened.
TEST_F(Discovery, DatabaseIsOpenedOnceForAllUnnamedGpus) {
  tree.apply(test::pciGpu("card0", "0000:00:02.0", "0x8086", "0x46a6", "i915"));
  tree.apply(test::pciGpu("card1", "0000:03:00.0", "0x1002", "0x73bf", "amdgpu"));
  // Same IDs as card1, so a single database entry has to name two GPUs.
  tree.apply(test::pciGpu("card2", "0000:04:00.0", "0x1002", "0x73bf", "amdgpu"));
  // Vendor 1af4 is not in the database, so the name is the generic vendor plus " GPU", which gives
  // "GPU GPU".
  tree.apply(test::pciGpu("card3", "0000:05:00.0", "0x1af4", "0x1050", "virtio"));
  tree.write("pci.ids", kDatabase);
  // Created after the fixture files are written, so that writing pci.ids does not count as an
  // open.
  test::OpenLog opens(tree.root());
  std::map<std::string, std::string> names;
  for (const GpuRecord& gpu : discover().gpus) names[gpu.pciAddress] = gpu.productName;
  EXPECT_EQ(names, (std::map<std::string, std::string>{
                       {"0000:00:02.0", "Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics]"},
                       {"0000:03:00.0", "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21"},
                       {"0000:04:00.0", "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21"},
                       {"0000:05:00.0", "GPU GPU"}}));
  // Taking the counts also clears them, so the check after the next discovery starts from zero.
  EXPECT_EQ(opens.takeCounts()["pci.ids"], 1);

  for (const char* address : {"0000:00:02.0", "0000:03:00.0", "0000:04:00.0", "0000:05:00.0"})
    tree.write(test::gpuDevicePath(address) + "/product_name", "Named\n");
  for (const GpuRecord& gpu : discover().gpus) EXPECT_EQ(gpu.productName, "Named");
  // Uses count() because the file must not appear in the log at all.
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
  // Both cards lead to the same device, and the one listed first is kept. Directory order decides
  // whether that is card0 or card1, so the expected path is looked up, not written out.
  EXPECT_EQ(found.gpus[0].cardPath, tree.path("sys/class/drm/") + listedCards().front());
  EXPECT_EQ(found.gpus[0].productName, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21");
}

TEST_F(Discovery, PlatformGpuIsKeyedByItsCard) {
  tree.apply(test::armPlatformGpu());
  GpuDiscovery found = discover();
  ASSERT_EQ(found.gpus.size(), 1u);
  const GpuRecord& gpu = found.gpus[0];
  // With no PCI address to use, the card's name fills pciAddress and serves as the key.
  EXPECT_EQ(gpu.pciAddress, "card0");
  EXPECT_EQ(gpu.vendorId, "");
  // There is no PCI vendor to look up here: the maker follows from the panfrost driver, and the
  // product name is the first compatible entry.
  EXPECT_EQ(gpu.vendorName, "Arm");
  EXPECT_EQ(gpu.driver, "panfrost");
  EXPECT_EQ(gpu.productName, "rockchip,rk3568-mali");
  EXPECT_EQ(nodeSet(gpu), (std::set<std::string>{"card0", "renderD128"}));
}

// A card without a PCI address (a platform device, a flattened copy of
// sysfs, some virtual machines) takes its maker from its vendor file when
// that names a known vendor, and from its driver otherwise.
TEST(PlatformVendor, VendorFileFirstThenTheDriver) {
  struct Case {
    const char* vendorFile;  // nullptr: none
    const char* driver;
    const char* vendor;
  } cases[] = {
      {"0x1002", "amdgpu", "AMD"},      // the vendor file, not the driver table
      {"0x8086", "msm", "Intel"},       // even against a driver the table knows
      {"0x10de", "nouveau", "NVIDIA"},  // and nvidiaPresent with it
      {"0x1af4", "panfrost", "Arm"},    // no known vendor: the driver table
      {"", "msm", "Qualcomm"},          // an empty vendor file
      {nullptr, "panfrost", "Arm"},     // none at all
      {"0x1af4", "virtio-gpu", "GPU"},  // known to neither
  };
  for (const Case& c : cases) {
    FixtureTree tree;
    tree.apply(test::platformDevice("gpu0", c.driver, "", {"card0", "renderD128"}));
    if (c.vendorFile)
      tree.write(test::platformDevicePath("gpu0") + "/vendor", c.vendorFile + std::string("\n"));
    GpuDiscovery found = discoverDrmGpus(tree.path("sys"), tree.path("proc"), tree.path("pci.ids"));
    ASSERT_EQ(found.gpus.size(), 1u) << c.driver;
    EXPECT_EQ(found.gpus[0].pciAddress, "card0") << c.driver;
    EXPECT_EQ(found.gpus[0].vendorName, c.vendor) << c.driver;
    EXPECT_EQ(found.nvidiaPresent, c.vendor == std::string("NVIDIA")) << c.driver;
  }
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
  // Only card3 counts. Its device directory exists, so each missing piece gets a fallback value
  // while the record itself stays.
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
  // An empty gpus directory is not enough; there must be an entry for a GPU in it.
  EXPECT_FALSE(discoverDrmGpus(bare.path("sys"), bare.path("proc")).nvidiaPresent);
  bare.apply("proc/driver/nvidia/gpus/0000:01:00.0/information: Model: x\\n");
  found = discoverDrmGpus(bare.path("sys"), bare.path("proc"));
  // Presence does not depend on a DRM card: this tree has no sys directory, so the list is empty
  // while the flag is set.
  EXPECT_TRUE(found.gpus.empty());
  EXPECT_TRUE(found.nvidiaPresent);
}

// Driver names are matched case-sensitively, so "Panfrost" falls to the generic vendor. "unknown"
// is what discovery records when a device has no driver link.
TEST(VendorName, PlatformGpusByDriver) {
  struct Case {
    const char* driver;
    const char* vendor;
  } cases[] = {
      {"msm", "Qualcomm"},
      {"msm_dpu", "Qualcomm"},
      {"adreno", "Qualcomm"},
      {"panfrost", "Arm"},
      {"panthor", "Arm"},
      {"lima", "Arm"},
      {"v3d", "Broadcom"},
      {"vc4-drm", "Broadcom"},
      {"asahi", "Apple"},
      {"etnaviv", "Vivante"},
      {"simple-framebuffer", "GPU"},
      {"Panfrost", "GPU"},
      {"unknown", "GPU"},
  };
  for (const Case& c : cases) EXPECT_EQ(platformVendorName(c.driver), c.vendor) << c.driver;
}

// The sv suffix keeps the zero bytes inside the literals; a plain const char* would end at the
// first one. The entry is cut at the first zero byte, its ends are trimmed and inner tabs become
// spaces: " qcom,adreno-\t43050a01\r\n" turns into "qcom,adreno- 43050a01". An empty first entry
// stays empty and the second is not tried.
TEST(CompatibleEntry, FirstEntryMadeFieldSafe) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view list;
    const char* name;
  } cases[] = {
      {"arm,mali-bifrost\0arm,mali-g52\0"sv, "arm,mali-bifrost"},
      {"apple,agx-g13g"sv, "apple,agx-g13g"},  // no zero byte: the whole text
      {"\0qcom,adreno\0"sv, ""},               // an empty first entry
      {" qcom,adreno-\t43050a01\r\n\0x\0"sv, "qcom,adreno- 43050a01"},
      {""sv, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(firstCompatibleEntry(c.list), c.name) << c.name;
}

// A platform GPU's maker comes from its driver and its name from the device
// tree, where neither its driver nor the database names it.
TEST_F(Discovery, PlatformGpuNames) {
  struct Case {
    const char* what;
    const char* driver;
    const char* compatible;   // fixture notation
    const char* productName;  // a product_name file, when not null
    const char* vendor;
    const char* name;
  } cases[] = {
      {"Adreno", "msm", "qcom,adreno-43050a01\\0qcom,adreno\\0", nullptr, "Qualcomm",
       "qcom,adreno-43050a01"},
      {"not in the device tree", "panthor", "", nullptr, "Arm", "Arm GPU"},
      {"an empty first entry", "msm", "\\0qcom,adreno\\0", nullptr, "Qualcomm", "Qualcomm GPU"},
      {"the driver's own name first", "asahi", "apple,agx-g13g\\0", "Apple M1 GPU", "Apple",
       "Apple M1 GPU"},
      {"a tab in the device tree", "v3d", "brcm,2711-\\tv3d\\0", nullptr, "Broadcom",
       "brcm,2711- v3d"},
      {"an unknown driver", "mystery", "vendor,gpu\\0", nullptr, "GPU", "vendor,gpu"},
  };
  for (const Case& c : cases) {
    // A tree per case, so that the card0 of one case cannot show up in the next.
    FixtureTree machine;
    machine.apply(
        test::platformDevice("soc/3d00000.gpu", c.driver, c.compatible, {"card0", "renderD128"}));
    // A product_name file wins over the device tree: the asahi case has both and expects "Apple M1
    // GPU".
    if (c.productName)
      machine.write(test::platformDevicePath("soc/3d00000.gpu") + "/product_name",
                    std::string(c.productName) + "\n");
    GpuDiscovery found = discoverDrmGpus(machine.path("sys"), machine.path("proc"), "");
    ASSERT_EQ(found.gpus.size(), 1u) << c.what;
    EXPECT_EQ(found.gpus[0].pciAddress, "card0") << c.what;
    EXPECT_EQ(found.gpus[0].driver, c.driver) << c.what;
    EXPECT_EQ(found.gpus[0].vendorName, c.vendor) << c.what;
    // Without a product_name the first compatible entry is used, and failing that the vendor plus
    // " GPU". An unknown driver affects only the vendor: the name is still "vendor,gpu".
    EXPECT_EQ(found.gpus[0].productName, c.name) << c.what;
  }
}

// A board's display controller has a card of its own but no render node: it
// is no GPU. The render node of another device does not count for it.
TEST_F(Discovery, DisplayOnlyPlatformCardsAreNoGpus) {
  tree.apply(test::platformDevice("display-subsystem", "rockchip-drm",
                                  "rockchip,display-subsystem\\0", {"card0"}));
  tree.apply(test::platformDevice("fb000000.gpu", "panthor",
                                  "rockchip,rk3588-mali\\0arm,mali-valhall-csf\\0",
                                  {"card1", "renderD128"}));
  GpuDiscovery found = discover();
  ASSERT_EQ(found.gpus.size(), 1u);
  // The remaining GPU keeps its own card number; dropping card0 does not renumber it.
  EXPECT_EQ(found.gpus[0].pciAddress, "card1");
  EXPECT_EQ(found.gpus[0].vendorName, "Arm");
  EXPECT_EQ(found.gpus[0].productName, "rockchip,rk3588-mali");
  EXPECT_EQ(nodeSet(found.gpus[0]), (std::set<std::string>{"card1", "renderD128"}));
}

// The boot framebuffer (simpledrm on a simple-framebuffer device) next to a
// PCI GPU is no GPU either; the PCI GPU is named as ever, even with a device
// tree node, and keeps its card whether or not it has a render node.
TEST_F(Discovery, BootFramebufferNextToAPciGpu) {
  tree.apply(test::platformDevice("simple-framebuffer.0", "simple-framebuffer", "", {"card0"}));
  tree.apply(test::pciGpu("card1", "0000:03:00.0", "0x1002", "0x7480", "amdgpu"));
  tree.apply(test::gpuDevicePath("0000:03:00.0") +
             "/of_node/compatible: pci1002,7480\\0pciclass,030000\\0\n");
  GpuDiscovery found = discover();
  ASSERT_EQ(found.gpus.size(), 1u);
  EXPECT_EQ(found.gpus[0].pciAddress, "0000:03:00.0");
  // The compatible text "pci1002,7480" is ignored for a PCI device. With no pci.ids in the tree,
  // the vendor fallback applies.
  EXPECT_EQ(found.gpus[0].productName, "AMD GPU");
  EXPECT_EQ(nodeSet(found.gpus[0]), (std::set<std::string>{"card1"}));

  // Adding a render node changes only the node list. The need for one applies to platform devices,
  // not to PCI GPUs.
  tree.apply(test::drmNode(test::gpuDevicePath("0000:03:00.0"), "renderD128"));
  found = discover();
  ASSERT_EQ(found.gpus.size(), 1u);
  EXPECT_EQ(found.gpus[0].pciAddress, "0000:03:00.0");
  EXPECT_EQ(nodeSet(found.gpus[0]), (std::set<std::string>{"card1", "renderD128"}));
}

}  // namespace
}  // namespace vantrel
