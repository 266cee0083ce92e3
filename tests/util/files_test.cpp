// SPDX-License-Identifier: MIT
#include "util/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace vantrel {
namespace {

using test::FixtureTree;

// Checks the helpers that join paths, read files whole, in pieces or by line, list directories and
// parse meminfo and uptime. Fixture trees supply ordinary files, while FIFOs without a writer and
// /dev/zero supply sources that could block or never end. The file readers report a missing file
// or a directory as a failure and stop at kMaxFileBytes. The meminfo and uptime helpers report no
// failure and give an empty table or "0" instead. Several tests reuse one buffer on purpose, to
// show that nothing of an earlier read is left in it.
TEST(JoinPath, AddsOrRemovesExactlyOneSlash) {
  struct Case {
    const char* base;
    const char* name;
    // Only one slash is taken off the name, so "/proc/" and "//stat" keep a double slash. With an
    // empty base or name no slash is added.
    const char* expected;
  } cases[] = {
      {"/proc", "stat", "/proc/stat"},
      {"/proc/", "stat", "/proc/stat"},
      {"/proc", "/stat", "/proc/stat"},
      {"/proc/", "/stat", "/proc/stat"},
      {"/proc/", "//stat", "/proc//stat"},
      {"", "stat", "stat"},
      {"/proc", "", "/proc"},
      {"rel", "x/y", "rel/x/y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinPath(c.base, c.name), c.expected) << c.base << " + " << c.name;
  }
}

TEST(LastPathComponent, IsTheTextAfterTheLastSlash) {
  EXPECT_EQ(lastPathComponent("/sys/class/net/wlp2s0"), "wlp2s0");
  EXPECT_EQ(lastPathComponent("eth0"), "eth0");
  // A trailing slash gives an empty name, not the directory before it.
  EXPECT_EQ(lastPathComponent("/sys/class/"), "");
}

TEST(ReadFirstLine, HandlesEmptyBlankMissingAndDirectories) {
  FixtureTree tree;
  // In a raw string the \n and \t reach the fixture parser as escapes, and the real line ends
  // separate the files.
  tree.apply(R"(
    one: first line  \nsecond\n
    nofeed: only
    feed: \n
    blank:  \t \n
    empty:
    dir/
  )");
  EXPECT_EQ(readFirstLine(tree.path("one")), "first line");
  EXPECT_EQ(readFirstLine(tree.path("nofeed")), "only");
  EXPECT_EQ(readFirstLine(tree.path("feed")), "");
  // A line of blanks is trimmed to empty text but still counts as a line; a file without a single
  // byte, below, has no first line at all.
  EXPECT_EQ(readFirstLine(tree.path("blank")), "");
  EXPECT_EQ(readFirstLine(tree.path("empty")), std::nullopt);
  EXPECT_EQ(readFirstLine(tree.path("missing")), std::nullopt);
  EXPECT_EQ(readFirstLine(tree.path("dir")), std::nullopt);
}

TEST(ReadUnsignedFile, ParsesOnlyTheFirstLine) {
  FixtureTree tree;
  tree.apply(R"(
    n: 4200000\n17\n
    bad: 42 kHz\n
  )");
  EXPECT_EQ(readUnsignedFile(tree.path("n")), 4200000u);
  // Text after the number rejects the whole line, so the 42 is not used.
  EXPECT_EQ(readUnsignedFile(tree.path("bad")), std::nullopt);
  EXPECT_EQ(readUnsignedFile(tree.path("missing")), std::nullopt);
}

TEST(ReadFileInto, ReadsLargeFilesWholeAndReusesTheBuffer) {
  FixtureTree tree;
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "cpu" + std::to_string(i) + " 1 2 3 4 5 6 7 8 9 10\n";
  ASSERT_GT(big.size(), 200000u);
  tree.write("big", big);
  tree.write("small", "x\n");
  std::string buffer;
  ASSERT_TRUE(readFileInto(tree.path("big"), buffer));
  EXPECT_EQ(buffer, big);
  // The same string held over 200000 bytes a moment ago; only the two new ones may remain.
  ASSERT_TRUE(readFileInto(tree.path("small"), buffer));
  EXPECT_EQ(buffer, "x\n");
  EXPECT_FALSE(readFileInto(tree.path("missing"), buffer));
  // A failed read empties the buffer, so a caller who misses the result does not work on the
  // previous file's text.
  EXPECT_TRUE(buffer.empty());
}

TEST(ReadFileInto, NeitherBlocksOnAFifoNorExhaustsMemoryOnAnEndlessFile) {
  FixtureTree tree;
  ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0644), 0);
  std::string buffer;
  // A FIFO nobody writes to reads as an empty file, which is a success here but gives
  // readFirstLine no line to return.
  EXPECT_TRUE(readFileInto(tree.path("fifo"), buffer));
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(readFirstLine(tree.path("fifo")), std::nullopt);
  ASSERT_TRUE(readFileInto("/dev/zero", buffer));
  EXPECT_EQ(buffer.size(), kMaxFileBytes);
}

// The four readers share one read loop: each reads a large file whole and in
// order, gives a FIFO without a writer as empty, stops an endless file at the
// bound, and fails on a missing file and on a directory.
TEST(FileReaders, ShareTheRulesOfTheReadLoop) {
  using Reader = std::function<std::optional<std::string>(const std::string&)>;
  // Adapters that give three readers one signature, with nullopt for failure. The fourth,
  // readFirstLine, gives only one line and is checked after the loop.
  const std::pair<const char*, Reader> readers[] = {
      {"readFile", [](const std::string& path) { return readFile(path); }},
      {"readWholeFileAt",
       [](const std::string& path) -> std::optional<std::string> {
         // The kept bytes fill the buffer, so the reader has to grow it before it can store
         // anything.
         std::vector<char> buffer(3, 'x');  // kept before the offset
         auto size = readWholeFileAt(AT_FDCWD, path.c_str(), buffer, 3);
         // The size counts only the bytes after the offset, and growing the buffer must not lose
         // the three in front.
         if (!size || std::string(buffer.data(), 3) != "xxx") return std::nullopt;
         return std::string(buffer.data() + 3, *size);
       }},
      {"readFileChunks",
       [](const std::string& path) -> std::optional<std::string> {
         std::string chunk(1000, '\0');
         std::string whole;
         bool ok = readFileChunks(path, chunk, [&](std::string_view piece) {
           EXPECT_LE(piece.size(), 1000u);
           whole.append(piece);
           return true;
         });
         // Without this a missing file would look like an empty one, since the visitor collects
         // nothing in either case.
         if (!ok) return std::nullopt;
         return whole;
       }},
  };
  FixtureTree tree;
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  tree.write("big", big);
  tree.mkdir("dir");
  ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0644), 0);
  for (const auto& [name, read] : readers) {
    EXPECT_EQ(read(tree.path("big")), big) << name;
    EXPECT_EQ(read(tree.path("fifo")), "") << name;
    // A failure turns into size 0 here and so cannot pass for a read up to the bound.
    EXPECT_EQ(read("/dev/zero").value_or("").size(), kMaxFileBytes) << name;
    EXPECT_EQ(read(tree.path("missing")), std::nullopt) << name;
    EXPECT_EQ(read(tree.path("dir")), std::nullopt) << name;
  }
  EXPECT_EQ(readFirstLine(tree.path("big")), "line 0");
  // /dev/zero never sends a line feed, so its first line is everything up to the bound, and zero
  // bytes are not trimmed as blanks.
  EXPECT_EQ(readFirstLine("/dev/zero").value_or("").size(), kMaxFileBytes);
}

TEST(ReadFileChunks, StopsWhenTheVisitorHasEnough) {
  FixtureTree tree;
  tree.write("file", std::string(10000, 'a'));
  std::string chunk(100, '\0');
  std::size_t seen = 0;
  int calls = 0;
  // Stopping early is still a success. Three full pieces of 100 bytes make the 300 seen.
  EXPECT_TRUE(readFileChunks(tree.path("file"), chunk, [&](std::string_view piece) {
    seen += piece.size();
    return ++calls < 3;
  }));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(seen, 300u);
}

// Copies each line into a string of its own, as the buffer ends with this call. ok, if given,
// receives the reader's result, which tells an unreadable file from one without lines.
std::vector<std::string> linesOfFile(const std::string& path, bool* ok = nullptr) {
  std::vector<std::string> lines;
  std::string buffer;
  const bool read = forEachLineOfFile(path, buffer, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  if (ok != nullptr) *ok = read;
  return lines;
}

TEST(ForEachLineOfFile, SplitsAsTheWholeTextWouldAcrossReadPieces) {
  // Lines of every length up to beyond one read piece, so line starts, ends
  // and empty lines fall on piece boundaries.
  std::string text;
  // The lengths run 0, 13, 104, 741, 5200, 36413, 104904 and so on. The letter follows from the
  // length, so a line joined or split in the wrong place shows up in the comparison.
  for (std::size_t length = 0; text.size() < 600 * 1024; length = (length * 7 + 13) % 150000)
    text += std::string(length, 'a' + static_cast<char>(length % 26)) + "\n";
  FixtureTree tree;
  for (const std::string& content :
       {text, text + "last without line feed", std::string("\n\n"), std::string()}) {
    tree.write("file", content);
    std::vector<std::string> expected;
    // Splitting the text in memory gives the reference, so both functions must agree on a last
    // line without a line feed and on empty lines.
    forEachLine(content, [&](std::string_view line) {
      expected.emplace_back(line);
      return true;
    });
    bool ok = false;
    EXPECT_EQ(linesOfFile(tree.path("file"), &ok), expected) << content.size();
    EXPECT_TRUE(ok);
  }
  // Stopping early.
  tree.write("file", "a\nb\nc\n");
  std::vector<std::string> seen;
  std::string buffer;
  // The visitor gets "b" before it can refuse more, so "b" is in the result and "c" is not.
  EXPECT_TRUE(forEachLineOfFile(tree.path("file"), buffer, [&](std::string_view line) {
    seen.emplace_back(line);
    return line != "b";
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(ForEachLineOfFile, ReadsUpToTheBoundAndLeavesOutTheLineItCuts) {
  FixtureTree tree;
  // 6 bytes, then kMaxFileBytes - 12, then 1 make kMaxFileBytes - 5. The 5 bytes left hold
  // "done\n" exactly, but only "cut-h" of the longer line.
  const std::string head = "first\n" + std::string(kMaxFileBytes - 12, 'x') + "\n";
  tree.write("cut", head + "cut-here-and-more\n");  // the bound falls inside "cut-here"
  std::vector<std::string> lines = linesOfFile(tree.path("cut"));
  // The cut line is dropped, not passed on as a fragment that looks whole.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "first");
  tree.write("exact", head + "done\n");  // ends on the bound: every line counts
  EXPECT_EQ(linesOfFile(tree.path("exact")).size(), 3u);

  // Starts as true so that the false below must come from the call.
  bool ok = true;
  EXPECT_TRUE(linesOfFile(tree.path("missing"), &ok).empty());
  EXPECT_FALSE(ok);
  tree.apply("dir/\n");
  EXPECT_TRUE(linesOfFile(tree.path("dir"), &ok).empty());
  EXPECT_FALSE(ok);
  ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0644), 0);
  EXPECT_TRUE(linesOfFile(tree.path("fifo"), &ok).empty());
  EXPECT_TRUE(ok);
  EXPECT_EQ(linesOfFile("/dev/zero").size(), 0u);  // one endless line, cut by the bound
}

TEST(ListDirectory, ListsEverythingButDotEntries) {
  FixtureTree tree;
  tree.apply(R"(
    d/.hidden:
    d/file:
    d/sub/
    d/link -> nowhere
  )");
  auto names = listDirectory(tree.path("d"));
  // Directory order is not defined, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  // Only "." and ".." are left out: hidden files count, and so does a link whose target does not
  // exist.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "file", "link", "sub"}));
  EXPECT_TRUE(listDirectory(tree.path("missing")).empty());
}

TEST(ParseMeminfo, StoresTheLeadingNumberOfEachWellFormedLine) {
  KeyValueTable table = parseMeminfo(
      "MemTotal:     812 kB\n"
      "NoColon 5\n"
      "Twice: 1 kB\n"
      "Twice: 2 kB\n"
      "Bad: abc kB\n"
      "Alone:\n"
      "\n"
      "Glued: 12kB\n"
      "Huge: 99999999999999999999 kB\n"
      "Signed: -4 kB\n"
      "Plus: +4 kB\n"
      "Hex: 0x10 kB\n"
      "Last: 9");
  EXPECT_EQ(tableValue(table, "MemTotal"), 812u);
  EXPECT_EQ(tableValue(table, "NoColon"), 5u);
  // The later of two equal keys wins.
  EXPECT_EQ(tableValue(table, "Twice"), 2u);
  EXPECT_EQ(tableValue(table, "Glued"), 12u);
  EXPECT_EQ(tableValue(table, "Last"), 9u);
  // at() throws for a missing key, so this shows a stored 0, which tableValue could not tell from
  // an absent one.
  EXPECT_EQ(table.at("Hex"), 0u);  // the leading digit only
  // These lines have no leading digit, no number at all or one beyond 64 bits; each is skipped
  // without ending the parse.
  for (const char* absent : {"Bad", "Alone", "Huge", "Signed", "Plus", "Missing"}) {
    EXPECT_EQ(table.count(absent), 0u) << absent;
    EXPECT_EQ(tableValue(table, absent), 0u);
  }
}

TEST(ReadMeminfo, IsEmptyWithoutAFile) {
  FixtureTree tree;
  EXPECT_TRUE(readMeminfo(tree.path("proc")).empty());
  tree.write("proc/meminfo", "MemTotal: 3 kB\n");
  EXPECT_EQ(tableValue(readMeminfo(tree.path("proc") + "/"), "MemTotal"), 3u);
}

TEST(Uptime, CopiesTheKernelsDigitsOrFallsBackToZero) {
  EXPECT_EQ(parseUptime("350.47 234.90"), "350.47");
  // The digits are copied as text; going through a floating-point number would lose the trailing
  // zeros.
  EXPECT_EQ(parseUptime("  12.5000"), "12.5000");
  EXPECT_EQ(parseUptime("abc 1.0"), "0");
  // Common number parsers accept "inf", but only digits count as an uptime.
  EXPECT_EQ(parseUptime("inf"), "0");
  EXPECT_EQ(parseUptime(""), "0");
  FixtureTree tree;
  EXPECT_EQ(readUptime(tree.path("proc")), "0");
  tree.write("proc/uptime", "");
  EXPECT_EQ(readUptime(tree.path("proc")), "0");
  tree.write("proc/uptime", "350.47 234.90\n");
  EXPECT_EQ(readUptime(tree.path("proc")), "350.47");
}

}  // namespace
}  // namespace vantrel
