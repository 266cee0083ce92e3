// SPDX-License-Identifier: MIT
// The CPU and disk discovery parsers: kernel CPU lists, cpuN entry names,
// capacity and frequency levels, core classes from the hybrid core lists,
// block-device stat lines, cpuinfo "cpu MHz" lines and the field cleaner.
// The input is cut into pieces at zero bytes.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "hardware/block_devices.h"
#include "hardware/core_classes.h"
#include "hardware/cpu_frequency.h"
#include "hardware/cpu_list.h"
#include "hardware/cpu_topology.h"
#include "hardware/hardware_inventory.h"
#include "reference.h"
#include "util/record_writer.h"
#include "util/text.h"

namespace {

using namespace vantrel;

// The CPU list rules read plainly: digits make numbers, anything else
// separates them; "a-b" is a range either way round, "a-" just a; numbers
// above 4095 are dropped and ranges end at 4095.
CpuSet referenceCpuList(std::string_view text) {
  CpuSet set;
  // Moves the caller's index past the digits, leaving it on the first byte that is not one.
  auto number = [&](std::size_t& i) {
    std::uint64_t value = 0;
    // Capping at every step keeps a long run of digits from overflowing. The cap lies far above
    // the highest CPU number, so a capped value is still dropped as too large.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      value =
          std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(text[i] - '0'), 1u << 20);
    return value;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t low = number(i);
    std::uint64_t high = low;
    // A dash makes a range only when a digit follows it directly: "4-7" gives 4 to 7, while "4-x"
    // gives just 4.
    if (i + 1 < text.size() && text[i] == '-' && text[i + 1] >= '0' && text[i + 1] <= '9') {
      ++i;
      high = number(i);
    } else if (i < text.size() && text[i] == '-') {
      ++i;
    }
    if (low > high) std::swap(low, high);
    // The second bound keeps the index inside the set and the loop short: "4090-9999" sets 4090 to
    // 4095, and "5000" sets nothing.
    for (std::uint64_t cpu = low; cpu <= high && cpu <= kMaxCpuNumber; ++cpu) set.set(cpu);
  }
  return set;
}

// Reads at most 64 numbers of eight bytes each and ignores a shorter tail.
std::vector<std::uint64_t> numbersOf(std::string_view bytes) {
  std::vector<std::uint64_t> values;
  for (std::size_t at = 0; at + 8 <= bytes.size() && values.size() < 64; at += 8) {
    std::uint64_t value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    // Mostly realistic sizes, now and then anything.
    values.push_back(value % 8 == 0 ? value : value % 5000000);
  }
  return values;
}

// Levels must rise strictly, start at the smallest value and be taken from the input. Values that
// got no level of their own are allowed, since close ones may be merged.
void checkLevels(const std::vector<std::uint64_t>& values) {
  const std::vector<std::uint64_t> levels = valueLevels(values);
  FUZZ_CHECK(levels.empty() == values.empty());
  // front() on an empty vector is undefined, so the empty case ends here.
  if (levels.empty()) return;
  FUZZ_CHECK(levels.front() == *std::min_element(values.begin(), values.end()));
  for (std::size_t i = 1; i < levels.size(); ++i) {
    FUZZ_CHECK(levels[i] > levels[i - 1]);
    FUZZ_CHECK(std::find(values.begin(), values.end(), levels[i]) != values.end());
  }
}

// Builds a mixed set of CPUs from the numbers and compares the class of each with the reference.
void checkClasses(const std::vector<std::uint64_t>& values, std::string_view performance,
                  std::string_view atom, std::string_view l3) {
  std::vector<CpuTopology> cpus;
  for (std::size_t i = 0; i < values.size(); ++i) {
    CpuTopology& cpu = cpus.emplace_back();
    // Steps of three leave gaps in the numbering, so a CPU's position in the vector differs from
    // its number after the first. The 64 values at most give 0 to 189.
    cpu.cpuNumber = static_cast<std::int32_t>(i * 3 % (kMaxCpuNumber + 1));
    cpu.cpuCapacity = i % 2 ? values[i] : 0;
    // Frequencies run through the values backwards, so their order is not tied to that of the
    // capacities.
    cpu.maxFrequencyKhz = values[values.size() - 1 - i];
    // The three cases in turn are the list from the input, no shared list at all and a fixed valid
    // one.
    cpu.l3SharedCpus = i % 3 == 0 ? std::string(l3) : i % 3 == 1 ? std::string() : "0-3";
    cpu.cacheDomain = std::string(l3);
  }
  std::vector<reference::CoreInput> inputs;
  for (const CpuTopology& cpu : cpus)
    inputs.push_back({cpu.cpuNumber, cpu.l3SharedCpus, cpu.maxFrequencyKhz, cpu.cpuCapacity});
  // The expected classes are worked out before classifyCores writes to the CPUs, from copies of
  // the fields.
  const std::vector<std::string> expected = reference::coreClasses(inputs, performance, atom);
  classifyCores(cpus, performance, atom);
  // Comparing by position also requires that classifying leaves the CPUs in their order.
  for (std::size_t i = 0; i < cpus.size(); ++i) FUZZ_CHECK(cpus[i].coreClass == expected[i]);
}

}  // namespace

// The first piece feeds every text parser in turn and later serves as the shared cache list. The
// next two are the core lists, and what remains is read as numbers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::asText(data, size);
  const std::string_view list = fuzz::nextPiece(rest);
  const std::string_view second = fuzz::nextPiece(rest);
  const std::string_view third = fuzz::nextPiece(rest);

  const CpuSet cpus = parseCpuList(list);
  FUZZ_CHECK(cpus == referenceCpuList(list));
  // These are the edges: below zero, both sides of a 64-bit word boundary, the last allowed number
  // and the first beyond it. The range is tested before cpus.test so that no index falls outside
  // the set.
  for (std::int32_t cpu : {-1, 0, 1, 63, 64, 4095, 4096}) {
    FUZZ_CHECK(cpuListContains(list, cpu) == (cpu >= 0 && cpu <= kMaxCpuNumber && cpus.test(cpu)));
  }

  if (std::optional<std::int32_t> number = cpuNumberOfEntry(list)) {
    FUZZ_CHECK(*number >= 0 && *number <= kMaxCpuNumber);
    FUZZ_CHECK(startsWith(list, "cpu") && isAllDigits(list.substr(3)));
    FUZZ_CHECK(parseUnsigned(list.substr(3), 10) == static_cast<std::uint64_t>(*number));
  }

  std::string_view read, written;
  if (sectorCounters(list, read, written)) {
    FUZZ_CHECK(fuzz::isWord(read) && fuzz::isWord(written));
  }

  FrequencyMean mean;
  addCpuinfoFrequencies(list, mean);
  // A line may add one frequency at most. The extra one is for a last line without a line feed:
  // "a\nb" has one line feed but two lines.
  FUZZ_CHECK(mean.count <=
             static_cast<std::uint64_t>(std::count(list.begin(), list.end(), '\n')) + 1);
  // A single NaN added to the sum would stay in it, so checking the end result is enough.
  FUZZ_CHECK(!std::isnan(mean.sum));

  std::ostringstream record;
  RecordWriter writer(record);
  writer.begin("t").text(list).end();
  const std::string line = record.str();
  // The three extra bytes are the "t", the separator and the line end, so a two-byte text gives
  // five. The cleaner must therefore replace bytes one for one, not drop or expand them.
  FUZZ_CHECK(line.size() == list.size() + 3 &&
             fuzz::fieldSafe(std::string_view(line).substr(2, list.size())));

  // The numbers come last, uncut, because their bytes may well contain zeros.
  const std::vector<std::uint64_t> values = numbersOf(rest);
  checkLevels(values);
  checkClasses(values, second, third, list);
  return 0;
}
