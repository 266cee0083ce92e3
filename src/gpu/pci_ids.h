// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// Where distributions install the PCI ID database.
inline constexpr const char* kPciIdsDatabasePath = "/usr/share/hwdata/pci.ids";

// Trimmed, a leading lower-case "0x" removed, then lower-cased: "0x1002\n" gives "1002".
std::string normalizeHexId(std::string_view text);

// "<vendor name> <device name>" for the device under the vendor in a database
// in the pci.ids text format, made field-safe; empty when it is not listed.
// Both IDs are normalised (four lower-case hexadecimal digits).
std::string findPciIdsName(std::string_view database, std::string_view vendorId,
                           std::string_view deviceId);

// The same, read from the database file; empty when the file cannot be read.
std::string lookupPciIdsName(std::string_view vendorId, std::string_view deviceId,
                             const std::string& databasePath = kPciIdsDatabasePath);

}  // namespace vantrel
