// SPDX-License-Identifier: MIT
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// Where distributions install the PCI ID database.
inline constexpr const char* kPciIdsDatabasePath = "/usr/share/hwdata/pci.ids";

// Trimmed, a leading lower-case "0x" removed, then lower-cased: "0x1002\n" gives "1002".
std::string normalizeHexId(std::string_view text);

// One device to name; both IDs normalised (four lower-case hexadecimal digits).
struct PciIdsQuery {
  std::string_view vendorId;
  std::string_view deviceId;
};

// "<vendor name> <device name>" for the device under the vendor in a database
// in the pci.ids text format, made field-safe; empty when it is not listed.
// Both IDs are normalised (four lower-case hexadecimal digits).
std::string findPciIdsName(std::string_view database, std::string_view vendorId,
                           std::string_view deviceId);

// The same, read from the database file; empty when the file cannot be read.
std::string lookupPciIdsName(std::string_view vendorId, std::string_view deviceId,
                             const std::string& databasePath = kPciIdsDatabasePath);

// The names of many devices from one pass over the database, in the order of
// the queries; each as the single lookup would give it.
std::vector<std::string> findPciIdsNames(std::string_view database,
                                         std::span<const PciIdsQuery> queries);
std::vector<std::string> lookupPciIdsNames(std::span<const PciIdsQuery> queries,
                                           const std::string& databasePath = kPciIdsDatabasePath);

}  // namespace vantrel
