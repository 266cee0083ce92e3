// SPDX-License-Identifier: MIT
#include "hardware/cpu_list.h"

#include <algorithm>
#include <cstddef>

#include "util/text.h"

namespace vantrel {

namespace {

constexpr std::uint32_t kBeyondLast = kMaxCpuNumber + 1;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads the run of digits at text[i], moving i past it. Saturates at
// kBeyondLast: any number above 4095 is dropped the same way, however long.
std::uint32_t readNumber(std::string_view text, std::size_t& i) {
  std::uint32_t value = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(text[i] - '0'),
                                    kBeyondLast);
  }
  return value;
}

void addRange(CpuSet& set, std::uint32_t low, std::uint32_t high) {
  for (std::uint32_t cpu = low; cpu <= high && cpu < kBeyondLast; ++cpu) set.set(cpu);
}

}  // namespace

CpuSet parseCpuList(std::string_view text) {
  CpuSet set;
  text = trimView(text);
  std::size_t i = 0;
  while (i < text.size()) {
    if (!isDigit(text[i])) {
      ++i;
      continue;
    }
    const std::uint32_t first = readNumber(text, i);
    std::uint32_t second = first;
    if (i < text.size() && text[i] == '-') {
      ++i;
      if (i < text.size() && isDigit(text[i])) second = readNumber(text, i);
    }
    addRange(set, std::min(first, second), std::max(first, second));
  }
  return set;
}

bool cpuListContains(std::string_view text, std::int32_t cpu) {
  if (cpu < 0 || cpu > kMaxCpuNumber) return false;
  return parseCpuList(text).test(static_cast<std::size_t>(cpu));
}

}  // namespace vantrel
