// SPDX-License-Identifier: MIT
#pragma once

// What the reliability runs check in every answer, and the bounds they hold
// the program to.

#include <cstddef>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace vantrel::test {

// True when the tests were built with AddressSanitizer (so is the binary).
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// One file read may take 16 MiB; a few of those at once is the most a run
// should ever hold. Sanitizer builds keep freed blocks for a while.
constexpr long kMemoryBoundKiB = (kSanitized ? 400L : 160L) * 1024L;

// Files made only of separators (tabs, line feeds): a parser that keeps a
// piece per line or field needs several times the text's size for them.
constexpr std::size_t kSeparatorFileBytes = 4u << 20;
constexpr long kSeparatorBoundKiB = (kSanitized ? 400L : 40L) * 1024L;

// The kinds of the activity reader. Inline, so that it is initialised
// before any table a test file builds from it, whatever the link order (a
// link-time optimised build orders the files' initialisers differently).
inline const std::vector<std::string> kReaderKinds = {"resources", "processes", "thermals", "gpus",
                                                      "storage", "system",
                                                      "cgroups", "sensors",
                                                      "gpu-processes"};

// Checks one reader answer (or one-shot snapshot when closing is false):
// schema and sample lines first, well-formed record lines, the closing line
// last. Returns an empty text when it holds, else what is wrong.
std::string answerProblem(const std::string& answer, const std::string& kind, bool closing);

}  // namespace vantrel::test
