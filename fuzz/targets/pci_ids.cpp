// SPDX-License-Identifier: MIT
// The PCI ID database lookup: the in-memory scan against a plain statement of
// the pci.ids rules, and the chunked file reader against the in-memory scan,
// with comment lines in front so that the reader's chunk boundary falls
// anywhere in the database. Input: a padding length (two bytes), the vendor
// and device IDs (four bytes each), then the database text.

#include "gpu/pci_ids.h"

#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "reference.h"
#include "scratch_dir.h"

namespace {

using namespace vantrel;
namespace ref = vantrel::reference;

constexpr std::size_t kChunk = 64 * 1024;  // the reader's chunk size

// Comment and empty lines of exactly the given length: they change nothing.
std::string padding(std::size_t length) {
  if (length == 0) return {};
  if (length == 1) return "\n";
  return "#" + std::string(length - 2, 'x') + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 10) return 0;
  std::uint16_t shift;
  std::memcpy(&shift, data, sizeof shift);
  const std::string_view text = fuzz::asText(data + 2, size - 2);
  const std::string vendor = normalizeHexId(text.substr(0, 4));
  const std::string device = normalizeHexId(text.substr(4, 4));
  const std::string_view database = text.substr(8);

  const std::string found = findPciIdsName(database, vendor, device);
  FUZZ_CHECK(found == ref::pciIdsName(database, vendor, device));

  // The database starts where the padding puts the first chunk's end.
  const std::size_t boundary = database.empty() ? 0 : shift % (database.size() + 1);
  const std::string file = padding(kChunk - std::min(kChunk, boundary)) + std::string(database);
  const auto path = fuzz::scratchDir() / "pci.ids";
  fuzz::writeFile(path, file);
  FUZZ_CHECK(lookupPciIdsName(vendor, device, path.string()) ==
             findPciIdsName(file, vendor, device));
  FUZZ_CHECK(findPciIdsName(file, vendor, device) == found);
  return 0;
}
