// SPDX-License-Identifier: MIT
#include "util/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace vantrel {
namespace {

// Pins down the text helpers byte by byte: trimming, cleaning, predicates, splitting and strict
// number parsing. The tests share no state and can run in any order. Both parsers report rejected
// text as an empty optional, which keeps a failure distinct from a parsed zero. The blank sets
// differ between helpers: a vertical tab survives trim but separates words in splitWhitespace.
TEST(Trim, RemovesOnlyTheFourBlanksAtBothEnds) {
  EXPECT_EQ(trim(" \t\r\n"), "");
  EXPECT_EQ(trim("  a b\t\n"), "a b");
  EXPECT_EQ(trim("\va\v"), "\va\v");
}

TEST(SanitizeField, TurnsLineBreaksAndTabsIntoSpaces) {
  // The trailing line feed is dropped rather than kept as a space; only the inner tab shows up as
  // one.
  EXPECT_EQ(sanitizeField("a\tb\n"), "a b");
  EXPECT_EQ(sanitizeField("\t x\ry \n"), "x y");
  EXPECT_EQ(sanitizeField("a\x01z"), "a\x01z");
}

TEST(TextPredicates, AreByteWise) {
  // 0xC3 lies outside ASCII and passes through unchanged.
  EXPECT_EQ(toLower("AbC-Z\xC3"), "abc-z\xC3");
  EXPECT_TRUE(startsWith("cpu0", ""));
  EXPECT_TRUE(startsWith("cpu0", "cpu"));
  EXPECT_FALSE(startsWith("cp", "cpu"));
  EXPECT_TRUE(endsWith("card0", "0"));
  EXPECT_FALSE(endsWith("0", "card0"));
  EXPECT_TRUE(isAllDigits("0123"));
  // Empty text counts as not numeric, though it contains no offending character.
  EXPECT_FALSE(isAllDigits(""));
  EXPECT_FALSE(isAllDigits("12a"));
}

TEST(SplitWhitespace, YieldsMaximalRuns) {
  EXPECT_EQ(splitWhitespace("a  \t b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitWhitespace(" \v\f\r\n").empty());
  EXPECT_EQ(splitWhitespace("\vx\fy\rz\n"), (std::vector<std::string>{"x", "y", "z"}));
}

struct UnsignedCase {
  const char* text;
  int base;
  std::optional<std::uint64_t> expected;
};

// Both ends of the range are tested in each base: 2^64 - 1 parses, while 2^64, written in hex as 1
// and sixteen zeros, is rejected instead of wrapping to 0. A 0x prefix is accepted in base 16
// only, after an optional plus, and needs a digit behind it.
TEST(ParseUnsigned, AcceptsOnlyWholeNumbersInRange) {
  const UnsignedCase cases[] = {
      {"0042", 10, 42},
      {"+7", 10, 7},
      {"18446744073709551615", 10, UINT64_MAX},
      {"18446744073709551616", 10, std::nullopt},
      {"99999999999999999999", 10, std::nullopt},
      {"", 10, std::nullopt},
      {"+", 10, std::nullopt},
      {"-0", 10, std::nullopt},
      {" 7", 10, std::nullopt},
      {"7 ", 10, std::nullopt},
      {"7.0", 10, std::nullopt},
      {"0x10", 10, std::nullopt},
      {"++1", 10, std::nullopt},
      {"1f", 10, std::nullopt},
      {"0x1F", 16, 31},
      {"+0x1f", 16, 31},
      {"1f", 16, 31},
      {"0", 16, 0},
      {"0x", 16, std::nullopt},
      {"+0x", 16, std::nullopt},
      {"0xg", 16, std::nullopt},
      {"ffffffffffffffff", 16, UINT64_MAX},
      {"10000000000000000", 16, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseUnsigned(c.text, c.base), c.expected) << '"' << c.text << "\" base " << c.base;
  }
}

TEST(ParseDouble, IsStrictAboutTheWholeText) {
  EXPECT_EQ(parseDouble("37.5"), 37.5);
  EXPECT_EQ(parseDouble("-1"), -1.0);
  // A leading blank is accepted here, unlike in parseUnsigned, but a trailing one is not.
  EXPECT_EQ(parseDouble(" 2e3"), 2000.0);
  EXPECT_EQ(parseDouble("0x10"), 16.0);
  EXPECT_EQ(parseDouble("0x1p3"), 8.0);
  EXPECT_EQ(parseDouble("+.5"), 0.5);
  // 1e-400 underflows: a range error, like 1e999's overflow.
  for (const char* bad :
       {"", "37.5 ", "1,5", "inf", "nan", "-inf", "1e999", "1e-400", "1e", "abc", "."}) {
    EXPECT_EQ(parseDouble(bad), std::nullopt) << '"' << bad << '"';
  }
  // The explicit length 3 keeps the embedded NUL in the view; without it the view would end at "1"
  // and parse. Splitting the literal stops "\02" from being read as one octal escape.
  EXPECT_EQ(parseDouble(std::string_view("1\0"
                                         "2",
                                         3)),
            std::nullopt);
}

}  // namespace
}  // namespace vantrel
