// SPDX-License-Identifier: MIT
#include "util/record_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "util/text.h"

namespace vantrel {

namespace {

// Room for any double in fixed notation (309 digits before the point) plus decimals.
constexpr std::size_t kNumberRoom = 400;

}  // namespace

double roundHalfAwayFromZero(double value) {
  // From 2^52 on every double is already a whole number.
  if (!(std::fabs(value) < 4503599627370496.0)) return value;
  double whole = static_cast<double>(static_cast<std::int64_t>(value));
  double fraction = value - whole;  // exact for these magnitudes
  if (fraction >= 0.5) return whole + 1.0;
  if (fraction <= -0.5) return whole - 1.0;
  return whole;
}

namespace {

// snprintf rather than the floating-point to_chars: the latter pulls in the
// maths library, which would cost every start of the program a library load.
// No locale is ever set, so the decimal point is '.'.
void appendPrinted(std::string& line, const char* format, double value) {
  char buffer[kNumberRoom];
  int length = std::snprintf(buffer, sizeof buffer, format, value);
  if (length > 0)
    line.append(buffer, std::min(static_cast<std::size_t>(length), sizeof buffer - 1));
}

void appendRounded(std::string& line, double value) {
  if (!std::isfinite(value)) {
    line.push_back('0');
    return;
  }
  double whole = roundHalfAwayFromZero(value);
  if (whole == 0.0) {  // no "-0"
    line.push_back('0');
    return;
  }
  if (std::fabs(whole) < 9.2e18) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(whole));
    line.append(buffer, result.ptr);
    return;
  }
  appendPrinted(line, "%.0f", whole);
}

void appendFixed2(std::string& line, double value) {
  appendPrinted(line, "%.2f", value);
}

template <typename Integer>
void appendInteger(std::string& line, Integer value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  line.append(buffer, result.ptr);
}

}  // namespace

std::string formatRounded(double value) {
  std::string text;
  appendRounded(text, value);
  return text;
}

std::string formatFixed2(double value) {
  std::string text;
  appendFixed2(text, value);
  return text;
}

RecordWriter& RecordWriter::begin(std::string_view tag) {
  line_.assign(tag);
  return *this;
}

void RecordWriter::separator() {
  line_.push_back('\t');
}

RecordWriter& RecordWriter::text(std::string_view value) {
  separator();
  const std::size_t start = line_.size();
  line_.append(value);
  replaceFieldBreaks(line_.data() + start, line_.data() + line_.size());
  return *this;
}

RecordWriter& RecordWriter::number(std::uint64_t value) {
  separator();
  appendInteger(line_, value);
  return *this;
}

RecordWriter& RecordWriter::signedNumber(std::int64_t value) {
  separator();
  appendInteger(line_, value);
  return *this;
}

RecordWriter& RecordWriter::rounded(double value) {
  separator();
  appendRounded(line_, value);
  return *this;
}

RecordWriter& RecordWriter::fixed2(double value) {
  separator();
  appendFixed2(line_, value);
  return *this;
}

void RecordWriter::end() {
  line_.push_back('\n');
  out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
  line_.clear();
}

void RecordWriter::schema(std::string_view schemaName) {
  begin("schema").text(schemaName).text("1").end();
}

void RecordWriter::sample(std::string_view uptime) {
  begin("sample").text(uptime).end();
}

}  // namespace vantrel
