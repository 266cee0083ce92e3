// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace vantrel {

// Builds one record line (tag, then tab-separated fields, then a line feed)
// and hands it to the stream in a single write.
class RecordWriter {
 public:
  explicit RecordWriter(std::ostream& out) : out_(out) { line_.reserve(256); }

  RecordWriter& begin(std::string_view tag);
  // The value as it is, but for tabs, line feeds and carriage returns, which
  // become spaces: no field can split or end the line.
  RecordWriter& text(std::string_view value);
  // A word of a whitespace split (forEachWord, splitWhitespace), which can
  // hold no field break: appended as it is.
  RecordWriter& word(std::string_view value) {
    line_.push_back('\t');
    line_.append(value);
    return *this;
  }
  RecordWriter& number(std::uint64_t value);
  RecordWriter& signedNumber(std::int64_t value);
  // Rounded to the nearest integer, halfway cases away from zero; values beyond
  // the 64-bit range are still written as their exact whole number.
  RecordWriter& rounded(double value);
  // Fixed notation with exactly two decimals.
  RecordWriter& fixed2(double value);
  void end();

  // Frequent whole lines.
  void schema(std::string_view schemaName);
  void sample(std::string_view uptime);

  std::ostream& stream() { return out_; }

 private:
  void separator();
  std::ostream& out_;
  std::string line_;
};

// Nearest integer, halfway cases away from zero (what std::round gives, without
// needing the maths library at start-up).
double roundHalfAwayFromZero(double value);

// The text forms used by RecordWriter, for callers that build fields themselves.
std::string formatRounded(double value);
std::string formatFixed2(double value);

}  // namespace vantrel
