// SPDX-License-Identifier: MIT
#include "sensors/sensors_collector.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "util/files.h"
#include "util/text.h"

namespace vantrel {

namespace {

// The supply files of the record's numbers, in record order.
constexpr std::array<std::string_view, 12> kSupplyNumberFiles = {
    "online",      "capacity",          "energy_now",  "energy_full",
    "energy_full_design", "charge_now", "charge_full", "charge_full_design",
    "power_now",   "current_now",       "voltage_now", "cycle_count"};

// The kernel's word for a text it does not know, written where the file is absent.
constexpr std::string_view kUnknown = "Unknown";

// An empty result stands for a path that is no link as well as for a failed read, so a plain
// directory among the class entries compares equal to itself from one snapshot to the next.
std::string readLinkTarget(const std::string& path) {
  char target[4096];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  // readlink cuts a long target without reporting it, so a completely filled buffer counts as a
  // failure.
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof target) return {};
  return std::string(target, static_cast<std::size_t>(length));
}

// The class directory's entries, each kept while it still links where it did
// (and no held file of it was opened afresh), found again otherwise. True
// when the list changed.
template <typename Entry, typename Discover>
bool refreshEntries(const std::string& classDirectory, std::vector<Entry>& entries,
                    Discover&& discover) {
  std::vector<std::string> names = listDirectory(classDirectory);
  std::vector<std::string> links;
  links.reserve(names.size());
  for (const std::string& name : names) links.push_back(readLinkTarget(joinPath(classDirectory, name)));
  // The keys are views into the entries' own strings, and kept points at the entries themselves,
  // so entries must stay unmoved until the lookups are done.
  std::unordered_map<std::string_view, std::size_t> known;
  known.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) known.emplace(entries[i].entry, i);
  std::vector<Entry*> kept(names.size(), nullptr);
  // The count catches a removal: with hwmon0, hwmon1 and hwmon2 known and hwmon1 gone, both
  // remaining names are kept, but 2 differs from 3.
  bool same = names.size() == entries.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto found = known.find(names[i]);
    if (found != known.end()) {
      Entry& entry = entries[found->second];
      if (!entry.stale && entry.link == links[i]) kept[i] = &entry;
    }
    same = same && kept[i] != nullptr;
  }
  // An unchanged list is left untouched, so the order the caller sorted it into still holds.
  if (same) return false;
  std::vector<Entry> next;
  next.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (kept[i]) {
      // A kept entry moves over whole, with its paths, labels and held files; just the others go
      // through discovery again.
      next.push_back(std::move(*kept[i]));
    } else {
      next.push_back(discover(names[i], std::move(links[i])));
    }
  }
  // The new list is in the order of the directory listing, so the caller has to sort it after a
  // true result.
  entries = std::move(next);
  return true;
}

// A missing value still takes up its field, so the fields after it keep their places in the
// record.
void writeOptional(RecordWriter& writer, std::optional<std::int64_t> value) {
  if (value) {
    writer.signedNumber(*value);
  } else {
    writer.text("");
  }
}

// An empty path, a failed read and an empty line all give the fallback, which is returned as it
// stands; text from the file goes through sanitizeField.
std::string firstLineOr(const std::string& path, std::string_view fallback) {
  if (path.empty()) return std::string(fallback);
  std::optional<std::string> line = readFirstLine(path);
  if (!line || line->empty()) return std::string(fallback);
  return sanitizeField(*line);
}

}  // namespace

// The class paths and the uptime file are built from paths_ after the move, so paths_ has to stay
// declared before them. The wake pointer is not owned and must outlive the collector.
SensorsCollector::SensorsCollector(SourcePaths paths, DeviceWakeQuestions* wake)
    : paths_(std::move(paths)),
      hwmonClass_(joinPath(paths_.sysRoot, "class/hwmon")),
      supplyClass_(joinPath(paths_.sysRoot, "class/power_supply")),
      wake_(wake),
      uptime_(paths_.procRoot) {}

void SensorsCollector::writeSnapshot(std::ostream& out) {
  RecordWriter writer(out);
  writer.schema("activity-sensors");
  writer.sample(uptime_.read(roots_.proc));
  refreshChips();
  // Cleared before the chips are written: the first chip that needs an answer opens the round of
  // questions and sets this again.
  askedWake_ = false;
  for (Chip& chip : chips_) writeChip(writer, chip);
  // The flag is set only behind writeChip's null check, so wake_ is not null here, and endSnapshot
  // is paired with a beginSnapshot.
  if (askedWake_) wake_->endSnapshot();
  refreshSupplies();
  for (Supply& supply : supplies_) writeSupply(writer, supply);
}

// The one place a value file is read: held in a reader, opened each time
// otherwise. A held file that had to be opened afresh marks its chip or
// supply for finding again. The line is line_.text().
bool SensorsCollector::readLine(ValueFile& file, bool& stale) {
  if (file.path.empty()) return false;
  const bool read = line_.readFirstLine(roots_.sys, file.path, file.held);
  // The line just read is still used at this snapshot; the mark takes effect at the next refresh,
  // where the entry is replaced by a newly discovered one.
  if (file.held.reopened()) stale = true;
  return read;
}

std::optional<std::int64_t> SensorsCollector::readValue(ValueFile& file, bool& stale) {
  if (!readLine(file, stale)) return std::nullopt;
  // line_ is shared by all value files, so its text is parsed before another read replaces it.
  return parseSignedReading(line_.text());
}

void SensorsCollector::refreshChips() {
  const bool changed = refreshEntries(hwmonClass_, chips_, [&](const std::string& entry, std::string link) {
    return discoverChip(entry, std::move(link));
  });
  if (!changed) return;
  // No device first, then by device, chip name and class entry.
  std::sort(chips_.begin(), chips_.end(), [](const Chip& a, const Chip& b) {
    const bool aNone = a.device == "-";
    const bool bNone = b.device == "-";
    if (aNone != bNone) return aNone;
    if (a.device != b.device) return a.device < b.device;
    if (a.name != b.name) return a.name < b.name;
    // Entry names differ within the class directory, so this settles every tie. They compare as
    // text, which puts hwmon10 before hwmon2.
    return a.entry < b.entry;
  });
}

SensorsCollector::Chip SensorsCollector::discoverChip(const std::string& entry, std::string link) {
  Chip chip;
  chip.entry = entry;
  chip.link = std::move(link);
  const std::string directory = joinPath(hwmonClass_, entry);
  chip.name = firstLineOr(joinPath(directory, "name"), "");
  const std::optional<std::string> device =
      deviceBelowDevices(paths_.sysRoot, "class/hwmon/" + entry, chip.link,
                         readLinkTarget(joinPath(directory, "device")));
  chip.device = device ? *device : "-";
  // Without a device the directory stays empty, and writeChip then reads the chip without a wake
  // question.
  if (device) chip.deviceDirectory = joinPath(joinPath(paths_.sysRoot, "devices"), *device);

  const std::vector<std::string> names = listDirectory(directory);
  // This set and the names in found are views into names, which must not change while either is in
  // use.
  const std::unordered_set<std::string_view> present(names.begin(), names.end());
  struct Found {
    SensorValueFile file;
    std::string_view name;
  };
  std::vector<Found> found;
  for (const std::string& name : names) {
    if (auto file = parseSensorValueFile(name)) found.push_back({*file, name});
  }
  // An "_input" file before a power reading's "_average".
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.file.type != b.file.type) return a.file.type < b.file.type;
    if (a.file.index != b.file.index) return a.file.index < b.file.index;
    return !a.file.average && b.file.average;
  });
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Found& one = found[i];
    // After the sort, files with the same type and index are neighbours and the first one wins:
    // power1_average is used only when there is no power1_input.
    if (i > 0 && found[i - 1].file.type == one.file.type && found[i - 1].file.index == one.file.index)
      continue;
    Reading& reading = chip.readings.emplace_back();
    reading.type = one.file.type;
    reading.index = one.file.index;
    // "power1_average" gives "power1"; "pwm1" has no underscore, so the search finds nothing and
    // the whole name is taken.
    const std::string base(one.name.substr(0, one.name.find('_')));
    std::string fallback(sensorTypeName(one.file.type));
    fallback += std::to_string(one.file.index);
    // The label file is tried without looking it up in present, since a failed read leads to the
    // fallback, such as "temp1".
    reading.label = firstLineOr(joinPath(directory, base + "_label"), fallback);
    reading.value.path = joinPath(directory, one.name);
    auto pathIfPresent = [&](std::string_view suffix) {
      std::string name = base + std::string(suffix);
      return present.count(name) != 0 ? joinPath(directory, name) : std::string();
    };
    // An absent limit file leaves the path empty, which readLine turns into an empty field without
    // trying to open anything.
    reading.minimum.path = pathIfPresent("_min");
    reading.maximum.path = pathIfPresent("_max");
    reading.critical.path = pathIfPresent("_crit");
  }
  return chip;
}

void SensorsCollector::writeChip(RecordWriter& writer, Chip& chip) {
  bool readable = true;
  if (wake_ && !chip.deviceDirectory.empty()) {
    // The round begins before the first mayRead of the snapshot and not again for later chips. One
    // answer covers all readings of a chip.
    if (!askedWake_) wake_->beginSnapshot();
    askedWake_ = true;
    readable = wake_->mayRead(chip.deviceDirectory);
  }
  for (Reading& reading : chip.readings) {
    writer.begin("sensor")
        .text(chip.name)
        .text(chip.device)
        .text(sensorTypeName(reading.type))
        .number(reading.index)
        .text(reading.label);
    // This order is the order of the record's fields: value, minimum, maximum, critical.
    for (ValueFile* file : {&reading.value, &reading.minimum, &reading.maximum, &reading.critical}) {
      // When the device may not be read, readValue is not called at all, so the chip's stale mark
      // stays as it was too.
      writeOptional(writer, readable ? readValue(*file, chip.stale) : std::nullopt);
    }
    writer.end();
  }
}

void SensorsCollector::refreshSupplies() {
  const bool changed =
      refreshEntries(supplyClass_, supplies_, [&](const std::string& entry, std::string link) {
        return discoverSupply(entry, std::move(link));
      });
  if (!changed) return;
  std::sort(supplies_.begin(), supplies_.end(),
            [](const Supply& a, const Supply& b) { return a.entry < b.entry; });
}

SensorsCollector::Supply SensorsCollector::discoverSupply(const std::string& entry,
                                                          std::string link) {
  Supply supply;
  supply.entry = entry;
  supply.link = std::move(link);
  const std::string directory = joinPath(supplyClass_, entry);
  const std::vector<std::string> names = listDirectory(directory);
  const std::unordered_set<std::string_view> present(names.begin(), names.end());
  auto pathIfPresent = [&](std::string_view name) {
    return present.count(name) != 0 ? joinPath(directory, name) : std::string();
  };
  // Type and scope are read once, here, and kept with the supply; status and the numbers get only
  // their paths and are read by writeSupply.
  supply.type = firstLineOr(pathIfPresent("type"), kUnknown);
  supply.scope = firstLineOr(pathIfPresent("scope"), kUnknown);
  supply.status.path = pathIfPresent("status");
  for (std::size_t i = 0; i < kSupplyNumbers; ++i) {
    // Position i means the same file in both arrays, and writeSupply relies on "online" being at
    // 0.
    supply.numbers[i].path = pathIfPresent(kSupplyNumberFiles[i]);
  }
  return supply;
}

void SensorsCollector::writeSupply(RecordWriter& writer, Supply& supply) {
  writer.begin("power-supply").text(supply.entry).text(supply.type).text(supply.scope);
  writeOptional(writer, readValue(supply.numbers[0], supply.stale));
  // The text is looked at only after a successful read, as line_ could otherwise hold another
  // file's line. It must also be written before the loop below reads into line_ again.
  const bool status = readLine(supply.status, supply.stale) && !line_.text().empty();
  writer.text(status ? line_.text() : kUnknown);
  // Starts at 1 because number 0, "online", was written ahead of the status.
  for (std::size_t i = 1; i < kSupplyNumbers; ++i) {
    writeOptional(writer, readValue(supply.numbers[i], supply.stale));
  }
  writer.end();
}

}  // namespace vantrel
