// SPDX-License-Identifier: MIT
#include "power/power_collector.h"

#include <algorithm>
#include <map>
#include <utility>

#include "util/files.h"
#include "util/record_writer.h"
#include "util/text.h"

namespace vantrel {

namespace {

using ZoneTable = std::map<std::string, PowerZone>;

// Adds the zone at path to the table, or lets it compete with the one already stored for its
// package. Anything that is no directory, has an unfitting name or lacks a readable name file is
// passed over.
void examineCandidate(const std::string& path, ZoneTable& table) {
  if (!isDirectory(path)) return;
  std::string dirName = lastPathComponent(path);
  if (!isPackageZoneDirName(dirName)) return;
  std::optional<std::string> name = readFirstLine(joinPath(path, "name"));
  if (!name) return;
  const std::string lowerName = toLower(*name);
  std::optional<std::string> key = packageZoneKey(dirName, lowerName);
  if (!key) return;
  PowerZone candidate;
  candidate.mmio = dirName.find("-mmio:") != std::string::npos;
  candidate.path = path;
  candidate.dirName = std::move(dirName);
  candidate.name = sanitizeField(lowerName);
  // try_emplace gets a copy, so candidate is still whole for the comparison and the move below
  // when the key was taken.
  auto [stored, inserted] = table.try_emplace(std::move(*key), candidate);
  if (!inserted && replacesStoredZone(stored->second, candidate))
    stored->second = std::move(candidate);
}

}  // namespace

// Searches from the first colon, so a subzone fails on its second one: intel-rapl:0:0 leaves
// "0:0", and ':' is no hexadecimal digit.
bool isPackageZoneDirName(std::string_view dirName) {
  const std::size_t colon = dirName.find(':');
  if (colon == std::string_view::npos) return false;
  // The kernel writes the zone's index in lower-case hexadecimal, so a machine
  // with more than ten packages has intel-rapl:a next to intel-rapl:9.
  const std::string_view index = dirName.substr(colon + 1);
  return !index.empty() && index.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A zone named just "package" is told apart by its directory's index: intel-rapl:1 gives "1". A
// name such as "package-1" is the key itself, so the regular and the memory-mapped zone of that
// name meet under one key.
std::optional<std::string> packageZoneKey(std::string_view dirName, std::string_view lowerName) {
  if (lowerName == "package") {
    const std::size_t colon = dirName.rfind(':');
    return std::string(colon == std::string_view::npos ? std::string_view{}
                                                       : dirName.substr(colon + 1));
  }
  if (startsWith(lowerName, "package-")) return std::string(lowerName);
  return std::nullopt;
}

bool replacesStoredZone(const PowerZone& stored, const PowerZone& candidate) {
  // When the two differ in kind, a memory-mapped stored zone means that the candidate is the
  // regular one, which wins.
  if (stored.mmio != candidate.mmio) return stored.mmio;
  return candidate.dirName < stored.dirName;
}

// uptime_ is built from paths_, since the parameter has been moved from by then; this relies on
// paths_ being declared before uptime_.
PowerCollector::PowerCollector(SourcePaths paths)
    : paths_(std::move(paths)), uptime_(paths_.procRoot) {}

void PowerCollector::writeSnapshot(std::ostream& out) {
  RecordWriter writer(out);
  writer.schema("activity-process-power");
  writer.sample(uptime_.read(roots_.proc));
  discoverZones();
  // zones_ does not change after the first discovery, so an index names the same zone in both
  // vectors at every snapshot.
  zoneFiles_.resize(zones_.size());
  for (std::size_t i = 0; i < zones_.size(); ++i) {
    const PowerZone& zone = zones_[i];
    PowerZoneFiles& files = zoneFiles_[i];
    // If the directory at this path is no longer the same zone, descriptors held from the earlier
    // one must not supply its counters.
    if (roots_.sys.holds() && !files.zone.unchanged(zone.path)) {
      files.energy.close();
      files.range.close();
    }
    writer.begin("package").text(zone.dirName).text(zone.name);
    // The order here is the order of the record's fields. An unreadable counter becomes an empty
    // field, so the other keeps its position.
    for (auto [file, held] :
         {std::pair{"energy_uj", &files.energy}, std::pair{"max_energy_range_uj", &files.range}}) {
      if (std::optional<std::uint64_t> value = readCounter(zone, file, *held)) {
        writer.number(*value);
      } else {
        writer.text("");
      }
    }
    writer.end();
  }
}

void PowerCollector::discoverZones() {
  if (zonesDiscovered_) return;
  // Set before the search, so a machine without package zones is not searched again at each
  // snapshot.
  zonesDiscovered_ = true;
  ZoneTable table;
  const std::string classDir = joinPath(paths_.sysRoot, "class/powercap");
  for (const std::string& entry : listDirectory(classDir)) {
    const std::string path = joinPath(classDir, entry);
    // An entry may be a zone itself or a parent holding zones, so both it and its children are
    // examined. A zone reached both ways has one key and is stored once.
    examineCandidate(path, table);
    if (!isDirectory(path)) continue;
    for (const std::string& child : listDirectory(path))
      examineCandidate(joinPath(path, child), table);
  }
  zones_.reserve(table.size());
  // The table yields zones in key order, which is not the order of directory names, hence the sort
  // that follows.
  for (auto& [key, zone] : table) zones_.push_back(std::move(zone));
  // std::string compares as unsigned bytes, shorter first on a common prefix.
  std::stable_sort(zones_.begin(), zones_.end(),
                   [](const PowerZone& a, const PowerZone& b) { return a.dirName < b.dirName; });
  // Sorted and compared as read; written on every snapshot, so kept field-safe.
  for (PowerZone& zone : zones_) zone.dirName = sanitizeField(zone.dirName);
}

// Gives nothing when the file cannot be read or its first line is no decimal number. path_ and
// line_ are reused by every call, so the value is parsed out before returning.
std::optional<std::uint64_t> PowerCollector::readCounter(const PowerZone& zone,
                                                         std::string_view file, HeldFile& held) {
  path_ = joinPath(zone.path, file);
  if (!line_.readFirstLine(roots_.sys, path_, held)) return std::nullopt;
  return parseUnsigned(line_.text(), 10);
}

}  // namespace vantrel
