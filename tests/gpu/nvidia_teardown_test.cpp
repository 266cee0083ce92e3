// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"
#include "util/files.h"

namespace vantrel {
namespace {

using test::FixtureTree;

// The program with the NVIDIA driver present and the fake library on its
// search path: the library's readings, then at exit the shutdown before the
// unload. (That the binding itself unloads the library when it is destroyed
// is shown by the probe's tests.)
TEST(NvidiaTeardown, ProgramShutsTheLibraryDownBeforeItIsUnloaded) {
  FixtureTree tree;
  tree.apply("proc/uptime: 5.00 1.00\\n\nproc/driver/nvidia/gpus/0000:01:00.0/\nsys/class/drm/\n");
  auto env = test::fixtureEnvironment(tree);
  env["LD_LIBRARY_PATH"] = FAKE_NVML_FULL_DIR;
  env["FAKE_NVML_LOG"] = tree.path("log");
  test::RunOptions options;
  options.args = {"--activity-gpus"};
  options.env = env;
  test::RunResult result = test::run(options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(
      result.out,
      "schema\tactivity-gpus\t1\nsample\t5.00\n"
      "gpu\t0000:01:00.0\tNVIDIA\tnvidia\tFake GPU 0\t37\t1073741824\t8589934592\tvram\t1500\n"
      "gpu\t0000:0a:00.0\tNVIDIA\tnvidia\tFake GPU 1\t-1\t4096\t4096\tvram\t-1\n");
  EXPECT_EQ(readFile(tree.path("log")).value_or(""), "load\ninit\nshutdown\nunload\n");
}

// A reader loads the library once for all its requests.
TEST(NvidiaTeardown, ReaderLoadsTheLibraryOnce) {
  FixtureTree tree;
  tree.apply("proc/uptime: 5.00 1.00\\n\nproc/driver/nvidia/gpus/0000:01:00.0/\nsys/class/drm/\n");
  auto env = test::fixtureEnvironment(tree);
  env["LD_LIBRARY_PATH"] = FAKE_NVML_FULL_DIR;
  env["FAKE_NVML_LOG"] = tree.path("log");
  test::ReaderSession reader({"--activity-reader"}, env);
  const std::string answer = reader.request("gpus", "gpus");
  EXPECT_EQ(reader.request("gpus", "gpus"), answer);
  EXPECT_NE(answer.find("gpu\t0000:01:00.0\tNVIDIA\tnvidia\tFake GPU 0\t"), std::string::npos);
  EXPECT_EQ(reader.finish().status, 0);
  EXPECT_EQ(readFile(tree.path("log")).value_or(""), "load\ninit\nshutdown\nunload\n");
}

}  // namespace
}  // namespace vantrel
