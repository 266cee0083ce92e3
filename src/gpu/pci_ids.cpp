// SPDX-License-Identifier: MIT
#include "gpu/pci_ids.h"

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

// Walks the database line by line until the device of the vendor is found.
class PciIdsScan {
 public:
  PciIdsScan(std::string_view vendorId, std::string_view deviceId)
      : vendorId_(vendorId), deviceId_(deviceId) {}

  // True once the name is found: no later line can change it.
  bool take(std::string_view line) {
    if (line.empty() || line.front() == '#') return false;
    if (line.front() != '\t') {
      wantedVendor_ = isIdLine(line) && equalsLowered(line.substr(0, kIdDigits), vendorId_);
      if (wantedVendor_) vendorName_ = trimView(line.substr(kIdDigits + 2));
      return false;
    }
    if (!wantedVendor_ || !isDeviceLine(line)) return false;
    if (!equalsLowered(line.substr(1, kIdDigits), deviceId_)) return false;
    vendorName_.push_back(' ');
    vendorName_.append(trimView(line.substr(kIdDigits + 3)));
    name_ = sanitizeField(vendorName_);
    return true;
  }

  const std::string& name() const { return name_; }

 private:
  std::string_view vendorId_;
  std::string_view deviceId_;
  bool wantedVendor_ = false;
  std::string vendorName_;
  std::string name_;
};

bool hasIdShape(std::string_view vendorId, std::string_view deviceId) {
  return vendorId.size() == kIdDigits && deviceId.size() == kIdDigits;
}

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

std::string findPciIdsName(std::string_view database, std::string_view vendorId,
                           std::string_view deviceId) {
  if (!hasIdShape(vendorId, deviceId)) return {};
  PciIdsScan scan(vendorId, deviceId);
  std::string partial;
  if (!scanChunk(database, partial, scan) && !partial.empty()) scan.take(partial);
  return scan.name();
}

// The database is large (over a megabyte) and the wanted vendor is usually
// found well before its end: it is read in chunks into one small buffer and
// reading stops at the match.
std::string lookupPciIdsName(std::string_view vendorId, std::string_view deviceId,
                             const std::string& databasePath) {
  if (!hasIdShape(vendorId, deviceId)) return {};
  PciIdsScan scan(vendorId, deviceId);
  std::string chunk(kChunkBytes, '\0');
  std::string partial;
  bool done = false;
  readFileChunks(databasePath, chunk, [&](std::string_view piece) {
    done = scanChunk(piece, partial, scan);
    return !done;
  });
  if (!done && !partial.empty()) scan.take(partial);
  return scan.name();
}

}  // namespace vantrel
