#include "util/record_writer.h"

#include <charconv>
#include <cmath>

namespace vantrel {

namespace {

// Room for any double in fixed notation (309 digits before the point) plus decimals.
constexpr std::size_t kNumberRoom = 400;

void appendRounded(std::string& line, double value) {
  if (!std::isfinite(value)) {
    line.push_back('0');
    return;
  }
  double whole = std::round(value);
  if (whole == 0.0) {  // no "-0"
    line.push_back('0');
    return;
  }
  char buffer[kNumberRoom];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, whole, std::chars_format::fixed, 0);
  line.append(buffer, result.ptr);
}

void appendFixed2(std::string& line, double value) {
  char buffer[kNumberRoom];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  line.append(buffer, result.ptr);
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
  line_.append(value);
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
