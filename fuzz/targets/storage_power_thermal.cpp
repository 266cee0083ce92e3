// SPDX-License-Identifier: MIT
// The statfs fixture lines and size arithmetic, the mount-table filters, the
// hwmon reading and sensor ranking, and the power-zone names. Pieces of the
// input are cut at zero bytes.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "power/power_collector.h"
#include "reference.h"
#include "storage/storage_collector.h"
#include "thermals/thermal_collector.h"
#include "util/text.h"

namespace {

using namespace vantrel;

// Feeds one fuzz input to the storage, thermal and power helpers and compares their answers with
// the reference functions, with the input's own words, or with rules that must hold for whatever
// they accept. The same bytes serve twice: the first 32, when present, are also read as four
// integers for the size arithmetic, and the chip and label pieces are used again as power-zone
// names. The product helper here gives checkSizes its expected values.
std::uint64_t clampedProduct(std::uint64_t a, std::uint64_t b) {
  // Widening before the multiplication keeps the true product: 2^63 times 2 is 2^64, which clamps
  // to UINT64_MAX, while a 64-bit product would wrap to 0.
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return product > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(product);
}

// The counts come in no particular order, so free or available may exceed total; the used size
// must then still stay within the total instead of wrapping below zero.
void checkSizes(std::uint64_t unit, std::uint64_t total, std::uint64_t free,
                std::uint64_t available) {
  MountEntry entry;
  setSizesFromBlocks(entry, unit, total, free, available);
  FUZZ_CHECK(entry.usedBytes <= entry.totalBytes);
  FUZZ_CHECK(entry.availableBytes <= entry.totalBytes);
  FUZZ_CHECK(entry.totalBytes == clampedProduct(unit, total));
  // Available blocks are capped at the total before multiplying: unit 4096, total 10 and available
  // 12 give 40960, not 49152.
  FUZZ_CHECK(entry.availableBytes == clampedProduct(unit, std::min(available, total)));
}

// A refused line is skipped, so these checks bind only what the parser accepts; they don't show
// that a well-formed line gets accepted.
void checkFixtureLines(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = fuzz::nextPiece(text, '\n');
    std::optional<MountEntry> entry = parseFixtureLine(line);
    if (!entry) continue;
    std::vector<std::string_view> words = splitWhitespaceViews(line);
    FUZZ_CHECK(words.size() >= 4);
    FUZZ_CHECK(fuzz::isWord(entry->mountPoint));
    // Exactly four words means the line has no mount point and stands for "/"; with more, the
    // first word is the mount point.
    FUZZ_CHECK(entry->mountPoint == (words.size() == 4 ? "/" : words[0]));
    FUZZ_CHECK(entry->fsid == 0);
    // The longer form, with the mount point, names the type and the device.
    const bool longer = words.size() >= 10;
    FUZZ_CHECK(entry->type == (longer ? words[8] : ""));
    FUZZ_CHECK(entry->device == (longer ? words[9] : ""));
    FUZZ_CHECK(longer || (entry->inodes == 0 && entry->inodesFree == 0 && !entry->readOnly));
    FUZZ_CHECK(entry->totalBytes > 0);
    FUZZ_CHECK(entry->usedBytes <= entry->totalBytes && entry->availableBytes <= entry->totalBytes);
  }
}

void checkMountFilters(std::string_view text) {
  FUZZ_CHECK(isAcceptedType(text) == reference::acceptedType(text));
  FUZZ_CHECK(isExcludedMountPoint(text) == reference::excludedMountPoint(text));
  // The option is tested before the end of the text, so a last option without a comma still
  // counts. Whole options are compared: "ro,bind" sets the flag, "rbind" doesn't.
  bool bind = false;
  std::string_view options = text;
  while (true) {
    std::string_view option = fuzz::nextPiece(options, ',');
    bind = bind || option == "bind";
    if (options.empty()) break;
  }
  FUZZ_CHECK(hasBindOption(text) == bind);

  std::vector<MountEntry> entries;
  std::string_view words = text;
  while (!words.empty() && entries.size() < 32) {
    // This reference points into the vector itself, so it is good only until the next
    // emplace_back, which may move the entries.
    MountEntry& entry = entries.emplace_back();
    entry.mountPoint = std::string(fuzz::nextPiece(words, ' '));
    // A device of at most two characters and an fsid from 0 to 2 make entries collide often: "/ab"
    // gives "/a" and 0.
    entry.device = entry.mountPoint.substr(0, 2);
    entry.fsid = entry.mountPoint.size() % 3;
    (void)isDuplicateMount(entries, entry);
  }
  sortMountEntries(entries);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    FUZZ_CHECK(entries[i].mountPoint != "/" || entries[i - 1].mountPoint == "/");
    // Root entries come first whatever the string order says, so the pair after one is not
    // compared: an empty mount point sorts below "/" yet must follow it. Equal neighbours are
    // allowed.
    if (entries[i - 1].mountPoint != "/")
      FUZZ_CHECK(entries[i - 1].mountPoint <= entries[i].mountPoint);
  }
}

void checkThermal(std::string_view reading, std::string_view chip, std::string_view label) {
  if (std::optional<std::uint64_t> value = parseReading(reading)) {
    // Only the first line counts, trimmed: "45000\n7" must read as 45000.
    FUZZ_CHECK(parseUnsigned(trimView(reading.substr(0, reading.find('\n'))), 10) == value);
    FUZZ_CHECK(isPlausibleReading(*value) == (*value >= 1 && *value <= 149999));
  }
  const int priority = sensorPriority(chip, label);
  FUZZ_CHECK(priority == reference::sensorPriority(chip, label));
  // Ranking must ignore case, so lowering both texts can't change the priority.
  FUZZ_CHECK(priority == sensorPriority(toLower(chip), toLower(label)));
}

void checkPowerZone(std::string_view dirName, std::string_view name) {
  FUZZ_CHECK(isPackageZoneDirName(dirName) == reference::packageZoneDir(dirName));
  const std::string lower = toLower(name);
  FUZZ_CHECK(packageZoneKey(dirName, lower) == reference::packageKey(dirName, lower));
  PowerZone a, b;
  a.dirName = std::string(dirName);
  b.dirName = std::string(name);
  // The flag comes from the parity of the name's length, so both values turn up without spending
  // input on them: five bytes set it, four don't.
  a.mmio = dirName.size() % 2;
  b.mmio = name.size() % 2;
  // A strict preference: never both ways.
  FUZZ_CHECK(!(replacesStoredZone(a, b) && replacesStoredZone(b, a)));
  FUZZ_CHECK(replacesStoredZone(a, b) ==
             reference::replacesZone(a.mmio, a.dirName, b.mmio, b.dirName));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all = fuzz::asText(data, size);
  if (size >= 32) {
    std::uint64_t n[4];
    // Copied because the input pointer need not be aligned for 64-bit reads.
    std::memcpy(n, data, sizeof n);
    // The remainder keeps each shift below 64, as a wider one would be undefined. The shifts also
    // bring in small factors, so products that fit are tried as well as clamped ones: n[3] = 56
    // leaves a unit below 256.
    checkSizes(n[0] >> (n[3] % 64), n[1] >> (n[2] % 64), n[2], n[3]);
  }
  std::string_view rest = all;
  checkFixtureLines(fuzz::nextPiece(rest));
  checkMountFilters(fuzz::nextPiece(rest));
  const std::string_view reading = fuzz::nextPiece(rest);
  const std::string_view chip = fuzz::nextPiece(rest);
  const std::string_view label = fuzz::nextPiece(rest);
  checkThermal(reading, chip, label);
  checkPowerZone(chip, label);
  return 0;
}
