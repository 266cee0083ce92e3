#include "gpu/pci_ids.h"

#include "util/files.h"
#include "util/text.h"

namespace vantrel {

namespace {

constexpr std::size_t kIdDigits = 4;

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

}  // namespace

std::string normalizeHexId(std::string_view text) {
  std::string_view id = trimView(text);
  if (startsWith(id, "0x")) id.remove_prefix(2);
  return toLower(id);
}

std::string findPciIdsName(std::string_view database, std::string_view vendorId,
                           std::string_view deviceId) {
  if (vendorId.size() != kIdDigits || deviceId.size() != kIdDigits) return {};
  bool wantedVendor = false;
  std::string_view vendorName;
  while (!database.empty()) {
    std::size_t newline = database.find('\n');
    std::string_view line = database.substr(0, newline);
    database =
        newline == std::string_view::npos ? std::string_view{} : database.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() != '\t') {
      wantedVendor = isIdLine(line) && equalsLowered(line.substr(0, kIdDigits), vendorId);
      vendorName = wantedVendor ? trimView(line.substr(kIdDigits + 2)) : std::string_view{};
      continue;
    }
    if (!wantedVendor || !isDeviceLine(line)) continue;
    if (!equalsLowered(line.substr(1, kIdDigits), deviceId)) continue;
    std::string name(vendorName);
    name.push_back(' ');
    name.append(trimView(line.substr(kIdDigits + 3)));
    return sanitizeField(name);
  }
  return {};
}

std::string lookupPciIdsName(std::string_view vendorId, std::string_view deviceId,
                             const std::string& databasePath) {
  if (vendorId.size() != kIdDigits || deviceId.size() != kIdDigits) return {};
  std::string database;
  if (!readFileInto(databasePath, database)) return {};
  return findPciIdsName(database, vendorId, deviceId);
}

}  // namespace vantrel
