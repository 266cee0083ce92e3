// SPDX-License-Identifier: MIT
// A reader holds a GPU's busy and memory files, which the kernel ties to the
// device behind the card's name: when the name passes to another GPU, the
// held files must read what the name names now, as files opened afresh do.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "gpu/gpu_collector.h"
#include "gpu_fixtures.h"
#include "support/harness.h"

namespace vantrel {
namespace {

TEST(GpuHeldFiles, TheFilesFollowTheCardsName) {
  test::FixtureTree tree;
  tree.apply(test::amdApu() + test::amdDiscrete() + "proc/\n");
  SourcePaths paths;
  paths.procRoot = tree.path("proc");
  paths.sysRoot = tree.path("sys");
  DescriptorBudget budget;
  GpuCollector held(paths, 1, tree.path("missing.ids"));
  held.holdKernelFiles({HeldRoot(true, budget), HeldRoot(true, budget)});
  GpuCollector opened(paths, 1, tree.path("missing.ids"));
  auto snapshot = [](GpuCollector& collector) {
    std::ostringstream out;
    collector.writeSnapshot(out);
    return out.str();
  };
  const std::string before = snapshot(opened);
  ASSERT_NE(before.find("\t3\t"), std::string::npos) << before;
  EXPECT_EQ(snapshot(held), before);
  EXPECT_EQ(snapshot(held), before);
  EXPECT_GT(budget.held(), 6u);
  // The two cards swap names.
  ASSERT_TRUE(test::swapNames(tree, "sys/class/drm/card0", "sys/class/drm/card1"));
  const std::string after = snapshot(opened);
  ASSERT_NE(after, before);
  EXPECT_EQ(snapshot(held), after);
  EXPECT_EQ(snapshot(held), after);
}

}  // namespace
}  // namespace vantrel
