// SPDX-License-Identifier: MIT
#include "gpu/drm_fdinfo.h"

#include <charconv>
#include <cstdint>
#include <unordered_map>

#include "util/text.h"

namespace vantrel {

namespace {

// KiB, MiB and GiB scale by powers of 1024; any other unit (or none) is bytes,
// or nanoseconds for engine times.
double unitFactor(std::string_view unit) {
  if (unit == "KiB") return 1024.0;
  if (unit == "MiB") return 1024.0 * 1024.0;
  if (unit == "GiB") return 1024.0 * 1024.0 * 1024.0;
  return 1.0;
}

// Counters are almost always plain integers: those take a direct conversion,
// which gives the same double as strtod (both round to nearest); every other
// form goes through parseDouble.
std::optional<double> parseNumber(std::string_view text) {
  if (!text.empty() && text.size() <= 19 && isAllDigits(text)) {
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return static_cast<double>(value);
  }
  return parseDouble(text);
}

// The entries of one file by name, in the order names first appear. A few
// names are found by a scan; past that a hash index keeps a file that names
// very many engines or regions linear to read.
template <typename Entry>
class NamedEntries {
 public:
  explicit NamedEntries(std::vector<Entry>& entries) : entries_(entries) {}

  Entry& named(std::string_view name) {
    if (entries_.size() > kScanLimit) return indexed(name);
    for (Entry& entry : entries_) {
      if (entry.name == name) return entry;
    }
    return add(name);
  }

 private:
  static constexpr std::size_t kScanLimit = 16;

  Entry& indexed(std::string_view name) {
    if (index_.empty()) {
      for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].name, i);
    }
    auto [found, added] = index_.try_emplace(std::string(name), entries_.size());
    return added ? add(name) : entries_[found->second];
  }

  Entry& add(std::string_view name) {
    Entry& entry = entries_.emplace_back();
    entry.name = name;
    return entry;
  }

  std::vector<Entry>& entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct FdinfoParser {
  DrmClientSample& sample;
  NamedEntries<DrmEngineReading> engines{sample.engines};
  NamedEntries<DrmRegionReading> regions{sample.resident};
};

// Returns the rest of key after prefix, or nothing when key does not start with it.
std::optional<std::string_view> suffixAfter(std::string_view key, std::string_view prefix) {
  if (!startsWith(key, prefix)) return std::nullopt;
  return key.substr(prefix.size());
}

void applyFdinfoLine(FdinfoParser& parser, std::string_view key, std::string_view value,
                     std::string_view unit) {
  DrmClientSample& sample = parser.sample;
  if (key == "drm-client-id") {
    sample.clientId = value;
  } else if (key == "drm-pdev") {
    sample.pciDevice = toLower(value);
  } else if (auto region = suffixAfter(key, "drm-resident-")) {
    parser.regions.named(*region).bytes = parseNumber(value).value_or(0.0) * unitFactor(unit);
  } else if (auto engine = suffixAfter(key, "drm-engine-capacity-")) {
    parser.engines.named(*engine).capacity = parseNumber(value).value_or(1.0);
  } else if (auto engine = suffixAfter(key, "drm-total-cycles-")) {
    parser.engines.named(*engine).totalCycles = parseNumber(value).value_or(-1.0);
  } else if (auto engine = suffixAfter(key, "drm-cycles-")) {
    DrmEngineReading& reading = parser.engines.named(*engine);
    reading.value = parseNumber(value).value_or(0.0);
    reading.cycles = true;
  } else if (auto engine = suffixAfter(key, "drm-engine-")) {
    DrmEngineReading& reading = parser.engines.named(*engine);
    reading.value = parseNumber(value).value_or(0.0) * unitFactor(unit);
    reading.cycles = false;
    reading.time = reading.value;
  }
}

}  // namespace

DrmClientSample parseDrmFdinfo(std::string_view text) {
  DrmClientSample sample;
  sample.engines.reserve(8);
  FdinfoParser parser{sample};
  forEachLine(text, [&](std::string_view line) {
    std::string_view tokens[3];
    int count = 0;
    forEachWord(line, [&](std::string_view word) {
      tokens[count++] = word;
      return count < 3;
    });
    if (count < 2) return true;
    std::string_view key = tokens[0];
    if (endsWith(key, ":")) key.remove_suffix(1);
    applyFdinfoLine(parser, key, tokens[1], tokens[2]);
    return true;
  });
  return sample;
}

std::vector<EngineRow> clientEngineRows(const DrmClientSample& sample) {
  std::vector<EngineRow> rows;
  appendEngineRows(sample, rows);
  return rows;
}

void appendEngineRows(const DrmClientSample& sample, std::vector<EngineRow>& rows) {
  forEachEngineSample(sample, [&](const EngineSample& engine) {
    EngineRow& row = rows.emplace_back();
    row.pciDevice = sample.pciDevice;
    row.clientId = sample.clientId;
    row.engine = engine.engine;
    row.value = engine.value;
    row.totalCycles = engine.totalCycles;
    row.capacity = engine.capacity;
    row.kind = engine.kind;
  });
}

bool isDeviceMemoryRegion(std::string_view region) {
  return region.find("vram") != std::string_view::npos ||
         region.find("local") != std::string_view::npos;
}

}  // namespace vantrel
