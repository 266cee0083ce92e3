// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

#include "app/collector_set.h"

namespace vantrel {

// The build gives the version, from project() in the top-level CMakeLists.txt.
#ifndef VANTREL_VERSION
#error "VANTREL_VERSION is defined by the build"
#endif
inline constexpr const char* kVersionLine = "vantrel " VANTREL_VERSION;

// No request word is near this long; a longer trimmed line is kept only up to it.
inline constexpr std::size_t kMaxRequestBytes = 256;

// Reads one request line up to a line feed (not kept) into request, trimmed
// and cut to its first kMaxRequestBytes bytes, so an endless line costs no
// memory. False, like std::getline, when the input ended before any byte.
bool readRequestLine(std::istream& in, std::string& request);

// Answers each line that is the word of a kind the activity reader answers
// (snapshotKinds()) until the input ends: the snapshot, its closing line, one
// flush.
void runActivityReader(CollectorSet& collectors, std::istream& in, std::ostream& out);

// Answers each "sample" line with a power snapshot until the input ends: the
// power kind's own reader.
void runProcessPowerReader(CollectorSet& collectors, std::istream& in, std::ostream& out);

// Runs the mode named by the command line and returns the exit status.
int runCommandLine(int argc, char** argv, CollectorSet& collectors);

}  // namespace vantrel
