// SPDX-License-Identifier: MIT
// Pressure-stall files as the kernel writes them, older and shorter forms
// among them, and lines that must not pass for one.

#include "util/pressure.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::test {
namespace {

// The lines found, "kind avg10 avg60 avg300 total" each, some before full.
std::string found(std::string_view content) {
  std::string out;
  for (const auto& line : parsePressure(content)) {
    if (!line) continue;
    out.append(line->kind).append(" ").append(line->avg10).append(" ").append(line->avg60);
    out.append(" ").append(line->avg300).append(" ").append(line->total).append(";");
  }
  return out;
}

TEST(Pressure, LinesAreFoundByKindAndKey) {
  const struct {
    const char* content;
    const char* expected;
  } cases[] = {
      {"some avg10=0.12 avg60=0.05 avg300=0.01 total=1234567\n"
       "full avg10=0.00 avg60=0.00 avg300=0.00 total=89012\n",
       "some 0.12 0.05 0.01 1234567;full 0.00 0.00 0.00 89012;"},
      // cpu before 5.13: no full line; irq: only a full line.
      {"some avg10=1.00 avg60=2.00 avg300=3.00 total=4\n", "some 1.00 2.00 3.00 4;"},
      {"full avg10=0.50 avg60=0.25 avg300=0.10 total=77", "full 0.50 0.25 0.10 77;"},
      // Written in another order, with a key more: found by key, some first.
      {"full total=9 avg300=0.03 avg60=0.02 avg10=0.01 extra=1\n"
       "some avg10=5.00 avg60=6.00 avg300=7.00 total=8\n",
       "some 5.00 6.00 7.00 8;full 0.01 0.02 0.03 9;"},
      // A second line of a kind is left out; so are lines of other shapes.
      {"some avg10=1.00 avg60=1.00 avg300=1.00 total=1\n"
       "some avg10=2.00 avg60=2.00 avg300=2.00 total=2\n",
       "some 1.00 1.00 1.00 1;"},
      {"half avg10=1.00 avg60=1.00 avg300=1.00 total=1\n", ""},
      {"some avg10=1.00 avg60=1.00 total=1\n", ""},
      {"some avg10=-1.00 avg60=1.00 avg300=1.00 total=1\n", ""},
      {"some avg10=1e3 avg60=1.00 avg300=1.00 total=1\n", ""},
      {"some avg10=1. avg60=1.00 avg300=1.00 total=1\n", ""},
      {"some avg10=1.00 avg60=1.00 avg300=1.00 total=-1\n", ""},
      {"some avg10=1.00 avg60=1.00 avg300=1.00 total=\n", ""},
      {"some avg10=1.00 avg60=1.00 avg300=1.00 total=18446744073709551616\n", ""},
      {"some avg10=1.00 avg60=1.00 avg300=1.00 total=18446744073709551615\n",
       "some 1.00 1.00 1.00 18446744073709551615;"},
      {"some avg10=0000000000000000000001.00 avg60=1.00 avg300=1.00 total=1\n", ""},
      {"", ""},
      {"\n\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.content), c.expected) << c.content;
}

}  // namespace
}  // namespace vantrel::test
