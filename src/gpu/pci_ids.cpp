// SPDX-License-Identifier: MIT
#include "gpu/pci_ids.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "util/files.h"
#include "util/text.h"

namespace vantrel {

namespace {

constexpr std::size_t kIdDigits = 4;
constexpr std::size_t kChunkBytes = 64 * 1024;

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the raw text, lower-cased, equals the already lower-case id.
bool equalsLowered(std::string_view raw, std::string_view lowerId) {
  if (raw.size() != lowerId.size()) return false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (lowerAscii(raw[i]) != lowerId[i]) return false;
  }
  return true;
}

// Vendor lines (and the class lines at the end of the file) look like
// "1002  Advanced Micro Devices": four characters, two spaces, the name.
bool isIdLine(std::string_view line) {
  return line.size() > kIdDigits + 1 && line[kIdDigits] == ' ' && line[kIdDigits + 1] == ' ';
}

// Device lines are indented by one tab; subsystem lines by two.
bool isDeviceLine(std::string_view line) {
  return line.size() > kIdDigits + 2 && line[1] != '\t';
}

bool hasIdShape(std::string_view vendorId, std::string_view deviceId) {
  return vendorId.size() == kIdDigits && deviceId.size() == kIdDigits;
}

// Walks the database line by line until the device of every query is found
// under its vendor: one pass serves all the GPUs of a machine. The queries
// are grouped by vendor, so a vendor line is compared with each wanted
// vendor once and a device line only with the queries of its own vendor.
class PciIdsScan {
 public:
  explicit PciIdsScan(std::span<const PciIdsQuery> queries)
      : queries_(queries), names_(queries.size()) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
      if (!hasIdShape(queries[i].vendorId, queries[i].deviceId)) continue;  // never matches
      auto vendor = std::find_if(vendors_.begin(), vendors_.end(),
                                 [&](const Vendor& v) { return v.id == queries[i].vendorId; });
      if (vendor == vendors_.end())
        vendor = vendors_.insert(vendors_.end(), {queries[i].vendorId, {}});
      vendor->pending.push_back(i);
      ++pending_;
    }
  }

  bool done() const { return pending_ == 0; }

  // True once every name is found: no later line can change them.
  bool take(std::string_view line) {
    if (line.empty() || line.front() == '#') return false;
    if (line.front() != '\t') {
      takeVendorLine(line);
      return false;
    }
    if (current_ == nullptr || !isDeviceLine(line)) return false;
    const std::string_view deviceId = line.substr(1, kIdDigits);
    std::vector<std::size_t>& pending = current_->pending;
    for (std::size_t at = 0; at < pending.size();) {
      const std::size_t query = pending[at];
      if (!equalsLowered(deviceId, queries_[query].deviceId)) {
        ++at;
        continue;
      }
      std::string name(trimView(vendorLine_.substr(kIdDigits + 2)));
      name.push_back(' ');
      name.append(trimView(line.substr(kIdDigits + 3)));
      names_[query] = sanitizeField(name);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
      --pending_;
    }
    return done();
  }

  std::vector<std::string> takeNames() { return std::move(names_); }

 private:
  struct Vendor {
    std::string_view id;
    std::vector<std::size_t> pending;  // queries of this vendor not yet named
  };

  void takeVendorLine(std::string_view line) {
    current_ = nullptr;
    if (!isIdLine(line)) return;
    const std::string_view vendorId = line.substr(0, kIdDigits);
    for (Vendor& vendor : vendors_) {
      if (vendor.pending.empty() || !equalsLowered(vendorId, vendor.id)) continue;
      current_ = &vendor;
      // The line may be cut out of a chunk that is about to be reused.
      vendorLine_.assign(line);
      return;
    }
  }

  std::span<const PciIdsQuery> queries_;
  std::vector<std::string> names_;
  std::vector<Vendor> vendors_;
  std::size_t pending_ = 0;
  Vendor* current_ = nullptr;  // the vendor block being read, when one is wanted
  std::string vendorLine_;
};

// Feeds the lines of a chunk to the scan; a line cut at the chunk's end waits
// in partial for the rest. True once the scan is done.
bool scanChunk(std::string_view chunk, std::string& partial, PciIdsScan& scan) {
  while (true) {
    std::size_t newline = chunk.find('\n');
    if (newline == std::string_view::npos) {
      partial.append(chunk);
      return false;
    }
    std::string_view line = chunk.substr(0, newline);
    chunk.remove_prefix(newline + 1);
    if (!partial.empty()) {
      partial.append(line);
      line = partial;
    }
    if (scan.take(line)) return true;
    partial.clear();
  }
}

}  // namespace

std::string normalizeHexId(std::string_view text) {
  std::string_view id = trimView(text);
  if (startsWith(id, "0x")) id.remove_prefix(2);
  return toLower(id);
}

std::vector<std::string> findPciIdsNames(std::string_view database,
                                         std::span<const PciIdsQuery> queries) {
  PciIdsScan scan(queries);
  if (scan.done()) return scan.takeNames();
  std::string partial;
  if (!scanChunk(database, partial, scan) && !partial.empty()) scan.take(partial);
  return scan.takeNames();
}

std::string findPciIdsName(std::string_view database, std::string_view vendorId,
                           std::string_view deviceId) {
  const PciIdsQuery query{vendorId, deviceId};
  return std::move(findPciIdsNames(database, {&query, 1}).front());
}

// The database is large (over a megabyte) and the wanted vendors are usually
// found well before its end: it is read in chunks into one small buffer and
// reading stops once every name is found.
std::vector<std::string> lookupPciIdsNames(std::span<const PciIdsQuery> queries,
                                           const std::string& databasePath) {
  PciIdsScan scan(queries);
  if (scan.done()) return scan.takeNames();
  std::string chunk(kChunkBytes, '\0');
  std::string partial;
  bool done = false;
  readFileChunks(databasePath, chunk, [&](std::string_view piece) {
    done = scanChunk(piece, partial, scan);
    return !done;
  });
  if (!done && !partial.empty()) scan.take(partial);
  return scan.takeNames();
}

std::string lookupPciIdsName(std::string_view vendorId, std::string_view deviceId,
                             const std::string& databasePath) {
  const PciIdsQuery query{vendorId, deviceId};
  return std::move(lookupPciIdsNames({&query, 1}, databasePath).front());
}

}  // namespace vantrel
