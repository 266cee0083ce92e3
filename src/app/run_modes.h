#pragma once

#include <istream>
#include <ostream>

#include "app/collector_set.h"

namespace vantrel {

inline constexpr const char* kVersionLine = "vantrel 2.1.1";
inline constexpr const char* kUsageText =
    "Usage: vantrel "
    "[--bar-widget|--activity-reader|--activity-resources|--activity-processes|--activity-"
    "thermals|--activity-gpus|--activity-process-power|--activity-process-power-reader|--"
    "activity-storage]";

// Answers "resources", "processes", "thermals", "gpus" and "storage" lines until
// the input ends; one flush per answered request.
void runActivityReader(CollectorSet& collectors, std::istream& in, std::ostream& out);

// Answers each "sample" line with a power snapshot until the input ends.
void runProcessPowerReader(CollectorSet& collectors, std::istream& in, std::ostream& out);

// Runs the mode named by the command line and returns the exit status.
int runCommandLine(int argc, char** argv, CollectorSet& collectors);

}  // namespace vantrel
