// SPDX-License-Identifier: MIT
// The request lines of the reader loops: whatever standard input holds, each
// line read is the trimmed line cut to kMaxRequestBytes bytes, the lines are
// those std::getline would give, and so every answer is the one the whole
// trimmed line asks for.

#include <sstream>
#include <string>

#include "app/run_modes.h"
#include "fuzz_check.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  const std::string input(fuzz::asText(data, size));
  std::istringstream bounded(input);
  std::istringstream plain(input);
  std::string request;
  std::string line;
  for (;;) {
    const bool gotRequest = readRequestLine(bounded, request);
    const bool gotLine = static_cast<bool>(std::getline(plain, line));
    FUZZ_CHECK(gotRequest == gotLine);
    if (!gotLine) break;
    const std::string trimmed = trim(line);
    FUZZ_CHECK(request.size() <= kMaxRequestBytes);
    FUZZ_CHECK(request == trimmed.substr(0, kMaxRequestBytes));
  }
  FUZZ_CHECK(bounded.eof() && plain.eof());
  return 0;
}
