// SPDX-License-Identifier: MIT
#pragma once

#include <ostream>

#include "util/source_paths.h"

namespace vantrel {

// Three short records for a status bar: cpu ticks, memory use, one-minute load.
void writeBarWidgetSummary(const SourcePaths& paths, std::ostream& out);

}  // namespace vantrel
