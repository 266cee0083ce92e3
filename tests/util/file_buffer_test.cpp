// SPDX-License-Identifier: MIT
// The reused first-line buffer behaves like readFirstLine.

#include "util/file_buffer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "support/harness.h"
#include "util/files.h"

namespace vantrel::test {
namespace {

TEST(FileBuffer, FirstLineAsReadFirstLine) {
  FixtureTree tree;
  const std::string contents[] = {"",
                                  "\n",
                                  "  \t\r\n",
                                  "8:0\n",
                                  "8:0",
                                  " 8:0 \r\nx",
                                  "\n8:0\n",
                                  std::string("a\0b\n", 4),
                                  std::string(5000, 'x') + "\ny",
                                  std::string(300000, 'y'),
                                  "1 2 3\t4\x0b"
                                  "5\n6\n"};
  FileBuffer buffer;  // one buffer for all, as the writers use it
  int n = 0;
  for (const std::string& content : contents) {
    // Appended rather than "f" + ...: g++ 12 at -O3 warns falsely (-Wrestrict)
    // on inserting a literal in front of a temporary string.
    const std::string name = std::string("f").append(std::to_string(n++));
    tree.write(name, content);
    auto expected = readFirstLine(tree.path(name));
    EXPECT_EQ(buffer.readFirstLine(tree.path(name)), expected.has_value()) << name;
    EXPECT_EQ(buffer.text(), expected.value_or("")) << name;
  }
  tree.mkdir("directory");
  ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0600), 0);
  for (const char* name : {"missing", "directory", "fifo"}) {
    EXPECT_FALSE(buffer.readFirstLine(tree.path(name))) << name;
    EXPECT_EQ(buffer.text(), "") << name;
  }
}

TEST(FileBuffer, ACopyKeepsItsOwnText) {
  FixtureTree tree;
  tree.write("a", "first\n");
  auto original = std::make_unique<FileBuffer>();
  ASSERT_TRUE(original->readFirstLine(tree.path("a")));
  FileBuffer copy = *original;
  original.reset();
  EXPECT_EQ(copy.text(), "first");
}

}  // namespace
}  // namespace vantrel::test
