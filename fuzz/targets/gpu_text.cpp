// SPDX-License-Identifier: MIT
// The GPU parsers: DRM fdinfo files, the NVIDIA fixture, AMD pp_dpm_sclk
// tables, pci.ids lookups, bus and hex ID normalisation, device-tree
// compatible lists, the vendor tables, glob escaping and the metric format. The input is cut into
// pieces at zero bytes. Everything they return ends up in gpu, engine or gpu-memory record fields.

#include <fnmatch.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "gpu/drm_clients.h"
#include "gpu/drm_fdinfo.h"
#include "gpu/drm_nodes.h"
#include "gpu/gpu_amd.h"
#include "gpu/gpu_collector.h"
#include "gpu/gpu_discovery.h"
#include "gpu/gpu_sysfs.h"
#include "gpu/gpu_vendors.h"
#include "gpu/nvidia_library.h"
#include "gpu/nvidia_source.h"
#include "gpu/pci_ids.h"
#include "reference.h"
#include "util/files.h"
#include "util/text.h"

namespace {

using namespace vantrel;

// Only the ASCII letters A to Z count, so bytes of any other text pass whatever the locale.
bool noUpperCase(std::string_view text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

// Accepts "-1", or digits with an optional point and exactly two decimals: "12" and "12.50" pass,
// "12.5" and ".50" fail. Without a point, find gives npos and the whole text is taken as the
// integer part.
bool wellFormedMetric(std::string_view text) {
  if (text == "-1") return true;
  std::size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  if (whole.empty() || !isAllDigits(whole)) return false;
  // The difference counts the point itself, so 3 means two decimals: for "12.50" it is 5 - 2.
  return point == std::string_view::npos ||
         (text.size() - point == 3 && isAllDigits(text.substr(point + 1)));
}

void checkFdinfo(std::string_view text) {
  const DrmClientSample sample = parseDrmFdinfo(text);
  FUZZ_CHECK(sample.clientId.empty() || fuzz::isWord(sample.clientId));
  FUZZ_CHECK(sample.pciDevice.empty() || fuzz::isWord(sample.pciDevice));
  FUZZ_CHECK(noUpperCase(sample.pciDevice));
  std::set<std::string> names;
  for (const DrmEngineReading& engine : sample.engines) {
    FUZZ_CHECK(fuzz::fieldSafe(engine.name));
    FUZZ_CHECK(names.insert(engine.name).second);  // one reading per engine
  }
  for (const DrmRegionReading& region : sample.resident) FUZZ_CHECK(fuzz::fieldSafe(region.name));
  const std::vector<EngineRow> rows = clientEngineRows(sample);
  const reference::Fdinfo expected = reference::fdinfo(text);
  FUZZ_CHECK(sample.clientId == expected.clientId && sample.pciDevice == expected.pciDevice);
  // Keyed by engine name, so the comparison with the reference does not depend on row order.
  std::map<std::string, reference::EngineRowValue> gotRows;
  for (const EngineRow& row : rows)
    gotRows[row.engine] = {row.value, row.totalCycles, row.capacity, row.kind};
  // Two rows for one engine would collapse into one map entry and could hide behind it; the size
  // comparison catches them.
  FUZZ_CHECK(gotRows.size() == rows.size());
  FUZZ_CHECK(gotRows == expected.rows);
  std::map<std::string, double> gotResident;
  for (const DrmRegionReading& region : sample.resident) gotResident[region.name] = region.bytes;
  FUZZ_CHECK(gotResident == expected.resident);
  // Starts with one row already present, so the size check below also shows that appending keeps
  // what the vector held.
  std::vector<EngineRow> appended(1);
  appendEngineRows(sample, appended);
  FUZZ_CHECK(appended.size() == rows.size() + 1);
  // A reading may yield no row, but never more than one.
  FUZZ_CHECK(rows.size() <= sample.engines.size());
  for (const EngineRow& row : rows) {
    FUZZ_CHECK(row.kind == "time" || row.kind == "cycles");
    FUZZ_CHECK(row.capacity > 0);
    FUZZ_CHECK(row.pciDevice == sample.pciDevice && row.clientId == sample.clientId);
  }
}

void checkNvidiaFixture(std::string_view text) {
  std::vector<NvidiaDeviceSample> samples = parseNvidiaFixture(text);
  for (const NvidiaDeviceSample& sample : samples) {
    // The bus ID is matched as read; the gpu record writer makes it field-safe.
    FUZZ_CHECK(!sample.busId.empty());
    FUZZ_CHECK(sample.busId.find('\n') == std::string::npos);
    FUZZ_CHECK(noUpperCase(sample.busId));
    FUZZ_CHECK(fuzz::sanitized(sample.name));
    // Rules out NaN and the infinities.
    FUZZ_CHECK(sample.utilisationPercent == -1.0 || std::isfinite(sample.utilisationPercent));
    FUZZ_CHECK(sample.graphicsClockMhz == -1.0 || std::isfinite(sample.graphicsClockMhz));
  }
  std::vector<GpuRecord> gpus(1);
  // The single record takes the first sample's bus ID, which gives the merge an address to pair
  // up; without samples a fixed address fills in.
  gpus[0].pciAddress = samples.empty() ? "0000:01:00.0" : samples[0].busId;
  mergeNvidiaSamples(gpus, samples);
  // The merge may add at most one record per sample to the one it was given.
  FUZZ_CHECK(gpus.size() <= samples.size() + 1);
  for (const GpuRecord& gpu : gpus) {
    FUZZ_CHECK(fuzz::fieldSafe(gpu.vendorName) && fuzz::fieldSafe(gpu.memoryKind));
    FUZZ_CHECK(wellFormedMetric(formatMetric(gpu.busyPercent)));
    FUZZ_CHECK(wellFormedMetric(formatMetric(gpu.frequencyMhz)));
  }
}

void checkSmallTexts(std::string_view text) {
  const double sclk = parseCurrentSclkMhz(text);
  FUZZ_CHECK(sclk == -1.0 || (std::isfinite(sclk) && sclk >= 0));

  const std::string hexId = normalizeHexId(text);
  FUZZ_CHECK(noUpperCase(hexId));

  const std::string busId = normalizeBusId(text);
  // Normalising may shorten the text but not lengthen it.
  FUZZ_CHECK(noUpperCase(busId) && busId.size() <= text.size());

  // Its callers hand it fixed arrays, never a null pointer.
  const std::string buffer(text);
  const std::string_view bounded = boundedText(buffer.c_str(), buffer.size());
  FUZZ_CHECK(bounded.find('\0') == std::string_view::npos && startsWith(text, bounded));

  // An escaped text matches exactly itself when globbed.
  const std::string plain(text.substr(0, text.find('\0')));
  // fnmatch reads C strings, hence the cut at the first zero byte, and returns 0 on a match. For
  // "a*b" the star has to be escaped to stand for itself.
  FUZZ_CHECK(fnmatch(escapeGlob(plain).c_str(), plain.c_str(), 0) == 0);

  // A directory from the settings never widens what a pattern below it matches.
  FUZZ_CHECK(fnmatch(patternBelow(plain, "card*").c_str(), joinPath(plain, "card7").c_str(),
                     FNM_PATHNAME) == 0);

  const std::string vendor(gpuVendor(text).name);
  // Whatever the text, the name comes from this closed list.
  FUZZ_CHECK(vendor == "Intel" || vendor == "AMD" || vendor == "NVIDIA" || vendor == "GPU");
  const std::string platformVendor(platformVendorName(text));
  FUZZ_CHECK(platformVendor == "Qualcomm" || platformVendor == "Arm" ||
             platformVendor == "Broadcom" || platformVendor == "Apple" ||
             platformVendor == "Vivante" || platformVendor == "GPU");
  // Checked one way only: an accepted name must have this form, a refused one is not examined. The
  // prefix test runs first because substr throws when its start lies past the end.
  if (isCardEntry(text)) FUZZ_CHECK(startsWith(text, "card") && isAllDigits(text.substr(4)));
  if (isRenderNodeEntry(text))
    FUZZ_CHECK(startsWith(text, "renderD") && isAllDigits(text.substr(7)));
  if (!isPlatformAddress(text)) FUZZ_CHECK(text.find(':') != std::string_view::npos);

  // The first entry of a device-tree compatible list, made field-safe.
  const std::string compatible = firstCompatibleEntry(text);
  FUZZ_CHECK(fuzz::sanitized(compatible) && compatible.find('\0') == std::string::npos);
  FUZZ_CHECK(compatible == reference::sanitize(text.substr(0, text.find('\0'))));

  // Each full group of eight bytes serves twice, as a double and as an integer; a shorter tail is
  // left out. memcpy is used because the text need not be aligned for either type.
  for (std::size_t at = 0; at + 8 <= text.size(); at += 8) {
    double value;
    std::memcpy(&value, text.data() + at, sizeof value);
    FUZZ_CHECK(wellFormedMetric(formatMetric(value)));
    std::int64_t now;
    std::memcpy(&now, text.data() + at, sizeof now);
    now &= INT64_MAX;  // a steady clock reading is never negative
    // The remainder keeps the shift below the 64-bit width, where a larger one would be undefined,
    // and lets the piece's length vary the interval's magnitude.
    const std::uint64_t interval = static_cast<std::uint64_t>(now) >> (text.size() % 64);
    // The product can exceed 64 bits, so the exact sum is formed in 128.
    const __int128 exact = static_cast<__int128>(now) + static_cast<__int128>(interval) * 1000000;
    const std::int64_t deadline = clientScanDeadline(now, interval);
    // The deadline must stop at INT64_MAX instead of wrapping. With a 64-byte piece the shift is
    // 0, so now = 5 gives interval 5 and deadline 5000005.
    FUZZ_CHECK(deadline == (exact > INT64_MAX ? INT64_MAX : exact));
  }
}

void checkPciIds(std::string_view ids, std::string_view database) {
  const std::string vendor(ids.substr(0, 4));
  // The first four characters are the vendor and the next four the device, so "10de2684" gives
  // "10de" and "2684". The length test keeps substr from throwing on shorter texts.
  const std::string device(ids.size() > 4 ? ids.substr(4, 4) : std::string_view{});
  const std::string name = findPciIdsName(database, vendor, device);
  FUZZ_CHECK(fuzz::sanitized(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each nextPiece call takes one piece off the front of rest, so the order of the calls decides
  // which check sees which part of the input.
  std::string_view rest = fuzz::asText(data, size);
  checkFdinfo(fuzz::nextPiece(rest));
  checkNvidiaFixture(fuzz::nextPiece(rest));
  checkSmallTexts(fuzz::nextPiece(rest));
  // Taken in its own statement because the evaluation order of call arguments is unspecified, and
  // rest must already be shortened when it is passed on. The database is then all that remains,
  // zero bytes included.
  const std::string_view ids = fuzz::nextPiece(rest);
  checkPciIds(ids, rest);
  return 0;
}
