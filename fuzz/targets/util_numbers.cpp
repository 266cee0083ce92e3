// SPDX-License-Identifier: MIT
// parseUnsigned and parseDouble against a plain reference of the strict rules:
// the whole text is the number, no blanks, no wrap-around, finite values only.

#include <charconv>
#include <cmath>
#include <optional>

#include "fuzz_check.h"
#include "util/text.h"

namespace {

std::optional<std::uint64_t> referenceUnsigned(std::string_view text, int base) {
  if (text.empty() || text[0] == '-') return std::nullopt;
  if (text[0] == '+') text.remove_prefix(1);
  if (base == 16 && text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  const std::string_view text = fuzz::asText(data, size);
  for (int base : {10, 16}) {
    std::optional<std::uint64_t> got = parseUnsigned(text, base);
    FUZZ_CHECK(got == referenceUnsigned(text, base));
  }
  std::optional<double> real = parseDouble(text);
  if (real) {
    FUZZ_CHECK(std::isfinite(*real));
    // strtod never consumes trailing blanks, so an accepted text has none.
    FUZZ_CHECK(fuzz::isWordChar(text.back()));
    FUZZ_CHECK(text.find('\0') == std::string_view::npos);
  }
  // A short decimal integer is exactly representable: both parsers agree.
  std::optional<std::uint64_t> whole = parseUnsigned(text, 10);
  if (whole && *whole < (1ull << 53)) {
    FUZZ_CHECK(real.has_value());
    FUZZ_CHECK(*real == static_cast<double>(*whole));
  }
  return 0;
}
