// SPDX-License-Identifier: MIT
#include "gpu/pci_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"

namespace vantrel {
namespace {

TEST(NormalizeHexId, TrimsDropsLowerCasePrefixAndLowerCases) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"0x1002\n", "1002"},
      {"  0x10DE\t", "10de"},
      {"8086", "8086"},
      {"0X10de", "0x10de"},  // only a lower-case x is a prefix
      {"", ""},
      {"0x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeHexId(c.text), c.expected) << c.text;
}

// Shaped like the real database: comments, vendors with devices and
// subsystems, and the class section at the end.
constexpr const char* kDatabase =
    "# List of PCI ID's\n"
    "#\n"
    "\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
    "\t\t73bf 1002  Subsystem that must never match\n"
    "10de  NVIDIA Corporation\n"
    "\t2204  GA102 [GeForce RTX 3090]\n"
    "\t\t1002 3090  Subsystem whose vendor digits look like a device\n"
    "# a comment between devices does not end the vendor block\n"
    "\t1F08  TU106 [GeForce RTX 2060 Rev. A]\n"
    "\t2484  GA104\twith a tab \n"
    "8086  Intel Corporation\n"
    "\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n";

TEST(FindPciIdsName, MatchesOnlyDeviceLinesOfTheWantedVendor) {
  struct Case {
    const char* vendor;
    const char* device;
    const char* expected;
  } cases[] = {
      {"1002", "73bf",
       "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]"},
      {"8086", "46a6", "Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics]"},
      {"10de", "1f08", "NVIDIA Corporation TU106 [GeForce RTX 2060 Rev. A]"},  // after a comment
      {"10de", "2484", "NVIDIA Corporation GA104 with a tab"},                 // field-safe
      {"8086", "2204", ""},  // the device belongs to another vendor
      {"10de", "1002", ""},  // subsystem lines are not devices
      {"1002", "1002", ""},
      {"10de", "ffff", ""},
      {"", "73bf", ""},
      {"1002", "", ""},
      {"c 03", "00", ""},  // the class section never matches a vendor ID
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findPciIdsName(kDatabase, c.vendor, c.device), c.expected)
        << c.vendor << ":" << c.device;
  }
}

// One pass names many devices, each exactly as a lookup of its own would:
// in any order, repeated, across vendors met twice, and with IDs that cannot
// match; it goes on past the first match until every name is found.
TEST(FindPciIdsNames, EachNameAsItsOwnLookupGivesIt) {
  const std::string database = std::string(kDatabase) +
                               "1002  AMD again\n"
                               "\t1681  Rembrandt\n";
  const std::vector<PciIdsQuery> queries = {
      {"8086", "46a6"}, {"1002", "1681"}, {"10de", "2204"}, {"1002", "73bf"}, {"8086", "46a6"},
      {"10de", "ffff"}, {"c 03", "00"},   {"", "73bf"},     {"1002", "ffff"}, {"10de", "1f08"},
  };
  test::FixtureTree tree;
  tree.write("pci.ids", database);
  const std::vector<std::string> inMemory = findPciIdsNames(database, queries);
  const std::vector<std::string> fromFile = lookupPciIdsNames(queries, tree.path("pci.ids"));
  ASSERT_EQ(inMemory.size(), queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const std::string single = findPciIdsName(database, queries[i].vendorId, queries[i].deviceId);
    EXPECT_EQ(inMemory[i], single) << i;
    EXPECT_EQ(fromFile[i], single) << i;
  }
  EXPECT_EQ(inMemory[1], "AMD again Rembrandt");
  EXPECT_EQ(inMemory[4], "Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics]");
  EXPECT_EQ(lookupPciIdsNames(queries, tree.path("missing.ids")),
            std::vector<std::string>(queries.size()));
  EXPECT_TRUE(findPciIdsNames(database, {}).empty());
}

TEST(FindPciIdsName, ToleratesTruncatedAndOddLines) {
  EXPECT_EQ(findPciIdsName("1002\n\t73bf  Navi\n", "1002", "73bf"), "");  // no vendor line shape
  EXPECT_EQ(findPciIdsName("1002  AMD\n\t73b\n\t73bf  Navi 21", "1002", "73bf"), "AMD Navi 21");
  EXPECT_EQ(findPciIdsName("1002  AMD\r\n\t73bf  Navi 21\r\n", "1002", "73bf"), "AMD Navi 21");
  EXPECT_EQ(findPciIdsName("1002  AMD\n\t73bf  \n", "1002", "73bf"), "AMD");
  EXPECT_EQ(findPciIdsName("", "1002", "73bf"), "");
}

TEST(LookupPciIdsName, ReadsTheGivenDatabaseFile) {
  test::FixtureTree tree;
  tree.write("pci.ids", kDatabase);
  EXPECT_EQ(lookupPciIdsName("8086", "46a6", tree.path("pci.ids")),
            "Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics]");
  EXPECT_EQ(lookupPciIdsName("8086", "46a6", tree.path("missing.ids")), "");
  EXPECT_EQ(lookupPciIdsName("8086", "46a6", tree.root()), "");  // a directory
}

// The file is read in pieces: lines cut at a piece's end are still whole
// lines, and a last line without a line feed counts.
TEST(LookupPciIdsName, LinesAcrossReadBoundaries) {
  test::FixtureTree tree;
  const std::string tail = "8086  Intel Corporation\n\t46a6  Alder Lake-P GT2";
  for (std::size_t shift = 0; shift <= tail.size() + 2; shift += 3) {
    std::string database = "# " + std::string(64 * 1024 - 3 - tail.size() + shift, 'x') + "\n";
    database += tail;
    tree.write("pci.ids", database);
    EXPECT_EQ(lookupPciIdsName("8086", "46a6", tree.path("pci.ids")),
              "Intel Corporation Alder Lake-P GT2")
        << shift;
    tree.write("pci.ids", database + "\n");
    EXPECT_EQ(lookupPciIdsName("8086", "46a6", tree.path("pci.ids")),
              "Intel Corporation Alder Lake-P GT2")
        << shift;
  }
}

}  // namespace
}  // namespace vantrel
