// SPDX-License-Identifier: MIT
// parseMeminfo against a line-by-line reference of its rules (first word the
// key, less one trailing colon; the leading digits of the second word the
// value; lines without them skipped; the last line of a key wins), and
// parseUptime (the first word when it is a finite number, else "0"); and the
// same text read back from files: the whole file, its first line, a number
// on its first line, the meminfo table and the uptime text.

#include <charconv>
#include <string>

#include "fuzz_check.h"
#include "reference.h"
#include "scratch_dir.h"
#include "util/files.h"
#include "util/text.h"

namespace {

vantrel::KeyValueTable referenceMeminfo(std::string_view content) {
  vantrel::KeyValueTable table;
  while (!content.empty()) {
    std::string_view line = vantrel::fuzz::nextPiece(content, '\n');
    std::vector<std::string_view> words = vantrel::splitWhitespaceViews(line);
    if (words.size() < 2) continue;
    std::string_view number = words[1];
    if (number[0] < '0' || number[0] > '9') continue;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc{}) continue;
    std::string key(words[0]);
    if (!key.empty() && key.back() == ':') key.pop_back();
    table[key] = value;
  }
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  const std::string_view text = fuzz::asText(data, size);
  const KeyValueTable table = parseMeminfo(text);
  FUZZ_CHECK(table == referenceMeminfo(text));
  for (const auto& [key, value] : table) {
    FUZZ_CHECK(tableValue(table, key) == value);
    FUZZ_CHECK(key.find_first_of(" \t\n\r\v\f") == std::string::npos);
  }

  const std::string firstLine(text.substr(0, text.find('\n')));
  const std::string uptime = parseUptime(firstLine);
  FUZZ_CHECK(fuzz::isWord(uptime));
  if (uptime != "0") {
    std::vector<std::string_view> words = splitWhitespaceViews(firstLine);
    FUZZ_CHECK(!words.empty() && words[0] == uptime);
    FUZZ_CHECK(parseDouble(uptime).has_value());
  }

  namespace ref = vantrel::reference;
  const auto proc = fuzz::scratchDir() / "proc";
  fuzz::writeFile(proc / "meminfo", text);
  fuzz::writeFile(proc / "uptime", text);
  FUZZ_CHECK(readMeminfo(proc.string()) == referenceMeminfo(text));
  FUZZ_CHECK(readUptime(proc.string()) == ref::uptime(text));
  FUZZ_CHECK(readFile((proc / "meminfo").string()) == std::string(text));
  FUZZ_CHECK(readFirstLine((proc / "meminfo").string()) == ref::firstLine(text));
  FUZZ_CHECK(readUnsignedFile((proc / "meminfo").string()) == ref::unsignedFile(text));
  // A directory or a missing file reads as nothing.
  FUZZ_CHECK(!readFile(proc.string()) && !readFirstLine((proc / "none").string()));
  return 0;
}
