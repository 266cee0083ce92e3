// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vantrel {

// One line of a pressure-stall file, "some avg10=0.12 avg60=0.05 avg300=0.01
// total=1234567": the share of time some (or all) tasks waited on a resource
// over the last 10, 60 and 300 seconds, in percent with two decimals, and the
// total waiting time in microseconds. The values are views of the text as the
// kernel wrote it.
struct PressureLine {
  std::string_view kind;  // "some" or "full"
  std::string_view avg10;
  std::string_view avg60;
  std::string_view avg300;
  std::string_view total;
};

// The "some" and "full" lines of a pressure file, in that order, each present
// when the file has it (irq has only "full"; an older kernel's cpu only
// "some"). The values are found by key; a line missing one of the four keys,
// or whose averages are not decimal numbers or whose total is not a whole
// 64-bit number, is left out, and so is a second line of the same kind.
std::array<std::optional<PressureLine>, 2> parsePressure(std::string_view content);

}  // namespace vantrel
