// SPDX-License-Identifier: MIT
#include "gpu/drm_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "gpu/drm_nodes.h"
#include "support/harness.h"

namespace vantrel {
namespace {

using test::FixtureTree;

// Regular files stand for the nodes: opening one is an open for inotify too.
void openFile(const FixtureTree& tree, const std::string& relative) {
  const int fd = ::open(tree.path(relative).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << relative;
  ::close(fd);
}

TEST(DrmNodeWatch, NodeNames) {
  for (const char* name : {"card0", "card12", "renderD128"})
    EXPECT_TRUE(isDrmDeviceNode(name)) << name;
  for (const char* name : {"card", "renderD", "card0-DP-1", "by-path", "renderD12x", "controlD64"})
    EXPECT_FALSE(isDrmDeviceNode(name)) << name;
}

TEST(DrmNodeWatch, ReportsOpensOfNodesAndNodesThatAppear) {
  FixtureTree tree;
  tree.write("dri/card0", "");
  tree.write("dri/renderD128", "");
  tree.write("dri/version", "");
  tree.mkdir("dri/by-path");
  DrmNodeWatch watch;
  ASSERT_TRUE(watch.start(tree.path("dri")));
  EXPECT_TRUE(watch.complete());
  EXPECT_FALSE(watch.takeOpens());

  openFile(tree, "dri/version");  // not a node
  tree.write("dri/by-path/pci-0000:03:00.0-render", "");
  EXPECT_FALSE(watch.takeOpens());

  openFile(tree, "dri/renderD128");
  openFile(tree, "dri/card0");
  EXPECT_TRUE(watch.takeOpens());
  EXPECT_FALSE(watch.takeOpens());  // each open is reported once

  tree.write("dri/card1", "");  // it may have been opened before it was watched
  EXPECT_TRUE(watch.takeOpens());
  openFile(tree, "dri/card1");
  EXPECT_TRUE(watch.takeOpens());
  EXPECT_TRUE(watch.complete());

  tree.symlink("dri/card2", "missing");  // appears, and cannot be watched
  EXPECT_TRUE(watch.takeOpens());
  EXPECT_FALSE(watch.complete());
}

TEST(DrmNodeWatch, DirectoryOrNodeThatCannotBeWatchedLeavesItIncomplete) {
  FixtureTree tree;
  tree.write("not a directory", "");
  tree.write("dangling/renderD128", "");
  tree.symlink("dangling/card0", "missing");
  for (const char* directory : {"missing", "not a directory", "dangling"}) {
    DrmNodeWatch watch;
    EXPECT_FALSE(watch.start(tree.path(directory))) << directory;
    EXPECT_FALSE(watch.complete()) << directory;
  }

  tree.write("dri/renderD128", "");
  DrmNodeWatch watch;
  ASSERT_TRUE(watch.start(tree.path("dri")));
  tree.remove("dri");  // nodes that appear later could not be seen
  watch.takeOpens();
  EXPECT_FALSE(watch.complete());
}

}  // namespace
}  // namespace vantrel
