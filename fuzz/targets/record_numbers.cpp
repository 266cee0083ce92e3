// SPDX-License-Identifier: MIT
// The number forms of record fields for any double: rounded gives a plain
// integer (half away from zero), fixed2 exactly two decimals; neither can
// ever hold a field separator. The bytes of the input are the doubles.

#include <cmath>
#include <cstring>
#include <sstream>

#include "fuzz_check.h"
#include "util/record_writer.h"

namespace {

bool plainInteger(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  if (text.empty() || (text[0] == '0' && text.size() > 1)) return false;
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool twoDecimals(std::string_view text) {
  std::size_t point = text.find('.');
  if (point == std::string_view::npos || text.size() - point != 3) return false;
  std::string_view fraction = text.substr(point + 1);
  return plainInteger(text.substr(0, point)) &&
         fraction.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  for (std::size_t at = 0; at + sizeof(double) <= size; at += sizeof(double)) {
    double value;
    std::memcpy(&value, data + at, sizeof value);
    const std::string rounded = formatRounded(value);
    const std::string fixed = formatFixed2(value);
    FUZZ_CHECK(fuzz::fieldSafe(rounded) && fuzz::fieldSafe(fixed));
    if (!std::isfinite(value)) continue;
    FUZZ_CHECK(plainInteger(rounded));
    FUZZ_CHECK(twoDecimals(fixed));
    if (std::fabs(value) < 1e15) {
      const double expected = std::round(value);
      FUZZ_CHECK(std::stod(rounded) == (expected == 0.0 ? 0.0 : expected));
    }
    std::ostringstream out;
    RecordWriter(out).begin("t").rounded(value).fixed2(value).end();
    FUZZ_CHECK(out.str() == "t\t" + rounded + "\t" + fixed + "\n");
  }
  return 0;
}
