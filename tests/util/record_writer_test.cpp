// SPDX-License-Identifier: MIT
#include "util/record_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "util/text.h"

namespace vantrel {
namespace {

// Checks the exact bytes that RecordWriter puts on a stream, and the number formatters on their
// own. Each writer test follows one path: a writer is built over a string stream, begin starts a
// record, chained calls append tab-separated fields, end adds the line feed, and the stream's
// content is compared. Because end closes the record, a chain without it would leave the line
// open. An empty last field still gets its tab, so the field count stays readable.
TEST(RecordWriter, JoinsFieldsWithTabsAndEndsWithOneLineFeed) {
  std::ostringstream out;
  RecordWriter writer(out);
  writer.begin("disk").text("sda").number(18446744073709551615u).signedNumber(-1).text("").end();
  writer.schema("activity-thermals");
  writer.sample("12.34");
  EXPECT_EQ(out.str(),
            "disk\tsda\t18446744073709551615\t-1\t\n"
            "schema\tactivity-thermals\t1\n"
            "sample\t12.34\n");
}

// No text field can split or end the line: tabs, line feeds and carriage
// returns become spaces as the field is appended, everything else stays; a
// trimmed name then reads as sanitizeField gives it.
TEST(RecordWriter, TextFieldsCannotSplitTheLine) {
  const std::string cases[] = {
      "",
      "bash",
      " \t\r\n ",
      "a\tb",
      "\tlead and trail\n",
      "x\ny\rz",
      "0-3,8",
      "keep\x01\x7f\vthese",
      "  two  spaces  ",
      "\xff\xfe",
      "\t",
      "a\tb\nc\rd\x01",
  };
  for (const std::string& text : cases) {
    std::ostringstream out;
    RecordWriter writer(out);
    writer.begin("t").text(text).text(trimView(text)).end();
    std::string expected = text;
    for (char& c : expected) {
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    // For "\tlead and trail\n" the first field keeps a space at both ends, while the second,
    // trimmed beforehand, has none.
    EXPECT_EQ(out.str(), "t\t" + expected + "\t" + sanitizeField(text) + "\n") << text;
  }
}

TEST(RecordWriter, RoundsHalfAwayFromZeroWithoutOverflow) {
  // 0.49999999999999994 is the largest double below 0.5; adding 0.5 and truncating would give 1.
  // The literal 9223372036854775807.0 is stored as 2^63, one past the signed 64-bit maximum, so a
  // cast to that type would overflow.
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {0.5, "1"},
      {1.5, "2"},
      {2.5, "3"},
      {-0.5, "-1"},
      {-2.5, "-3"},
      {0.49999999999999994, "0"},
      {-0.2, "0"},
      {987.0, "987"},
      {9223372036854775807.0, "9223372036854775808"},
      {1e20, "100000000000000000000"},
      {-1e19, "-10000000000000000000"},
      {std::numeric_limits<double>::max(), nullptr},
  };
  for (const auto& c : cases) {
    std::string text = formatRounded(c.value);
    if (c.expected != nullptr) {
      EXPECT_EQ(text, c.expected) << c.value;
    } else {
      EXPECT_EQ(text.size(), 309u);
      EXPECT_EQ(text.substr(0, 6), "179769");
    }
  }
  // Non-finite input yields "0", so a record never carries "nan" or "inf" from here.
  EXPECT_EQ(formatRounded(std::nan("")), "0");
  EXPECT_EQ(formatRounded(-std::numeric_limits<double>::infinity()), "0");
}

TEST(RecordWriter, WritesExactlyTwoDecimals) {
  EXPECT_EQ(formatFixed2(75.0), "75.00");
  EXPECT_EQ(formatFixed2(200.0 / 3.0), "66.67");
  EXPECT_EQ(formatFixed2(0.0), "0.00");
  EXPECT_EQ(formatFixed2(37.5), "37.50");
  // 301 integer digits, the point and two decimals make 304 characters.
  EXPECT_EQ(formatFixed2(1e300).size(), 304u);
  std::ostringstream out;
  RecordWriter writer(out);
  writer.begin("memory").fixed2(12.345678).end();
  out << 0.5;  // the stream's own notation is untouched
  EXPECT_EQ(out.str(), "memory\t12.35\n0.5");
}

}  // namespace
}  // namespace vantrel
