// SPDX-License-Identifier: MIT
#include "gpu/nvidia_library.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/files.h"
#include "util/text.h"

namespace vantrel {

namespace {

// The library's PCI record: a 16-byte legacy bus ID, five 32-bit
// identifiers, then the 32-byte bus ID at byte 36; 68 bytes in all.
struct PciInfo {
  // The library fills this record through a void pointer, so the compiler cannot check the layout
  // at the call. The assertions below fix each offset that matters: 16 bytes of legacy ID plus
  // five 4-byte numbers put busId at 36, and its 32 bytes end the record at 68.
  char legacyBusId[16];
  unsigned int domain;
  unsigned int bus;
  unsigned int device;
  unsigned int pciDeviceId;
  unsigned int pciSubsystemId;
  char busId[32];
};
static_assert(sizeof(unsigned int) == 4);
static_assert(offsetof(PciInfo, legacyBusId) == 0);
static_assert(offsetof(PciInfo, domain) == 16);
static_assert(offsetof(PciInfo, pciSubsystemId) == 32);
static_assert(offsetof(PciInfo, busId) == 36);
static_assert(sizeof(PciInfo) == 68);
static_assert(std::is_trivially_copyable_v<PciInfo>);

constexpr unsigned int kNameBytes = 128;
constexpr int kGraphicsClock = 0;

// Filled by the library through a void pointer, so the order and width of the fields must stay.
// The memory share is not used here, but the library writes it and needs its room.
struct Utilization {
  unsigned int gpuPercent;
  unsigned int memoryPercent;
};

// Also written by the library as a whole: free is not read, but it keeps used at its place as the
// third 8-byte number.
struct MemoryInfo {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};

// The function type is deduced from the member passed in, so each pointer gets the signature it
// was declared with. A missing symbol leaves the member null and gives false.
template <typename Fn>
bool lookUp(void* handle, const char* name, Fn& entryPoint) {
  entryPoint = reinterpret_cast<Fn>(::dlsym(handle, name));
  return entryPoint != nullptr;
}

constexpr std::size_t kFixtureFields = 6;
using FixtureFields = std::array<std::string_view, kFixtureFields>;

// The first six tab-separated fields (empty ones kept); what follows the
// sixth is not split. Nothing when the line has fewer.
std::optional<FixtureFields> splitFixtureFields(std::string_view line) {
  FixtureFields fields;
  for (std::size_t i = 0; i < kFixtureFields; ++i) {
    std::size_t tab = line.find('\t');
    fields[i] = line.substr(0, tab);
    // A missing tab is allowed only after the sixth field: a line of two fields stops here at i =
    // 1 and gives nothing. When a sixth tab exists, the sixth field ends at it and the rest is
    // ignored.
    if (tab == std::string_view::npos) {
      if (i + 1 < kFixtureFields) return std::nullopt;
      break;
    }
    line.remove_prefix(tab + 1);
  }
  return fields;
}

// Only the bus ID is required, as it ties the sample to a GPU. A number that does not parse
// becomes unknown, -1 for utilisation and clock or 0 for memory, and the line is kept.
std::optional<NvidiaDeviceSample> parseFixtureLine(std::string_view line) {
  std::optional<FixtureFields> split = splitFixtureFields(line);
  if (!split) return std::nullopt;
  const FixtureFields& fields = *split;
  NvidiaDeviceSample sample;
  sample.busId = normalizeBusId(fields[0]);
  if (sample.busId.empty()) return std::nullopt;
  sample.name = sanitizeField(fields[1]);
  sample.utilisationPercent = parseDouble(fields[2]).value_or(-1.0);
  sample.memoryUsedBytes = parseUnsigned(fields[3], 10).value_or(0);
  sample.memoryTotalBytes = parseUnsigned(fields[4], 10).value_or(0);
  sample.graphicsClockMhz = parseDouble(fields[5]).value_or(-1.0);
  return sample;
}

}  // namespace

std::string normalizeBusId(std::string_view text) {
  std::string busId = toLower(trimView(text));
  // Only the long form has its first colon at index 8. The short form has it at 4 and passes
  // unchanged, so normalising twice gives the same ID.
  if (busId.find(':') == 8 && busId.size() > 11) busId.erase(0, 4);
  return busId;
}

// The result is a view into the buffer and lives no longer than it. The search stops at size, so a
// buffer without a zero byte is not read past its end.
std::string_view boundedText(const char* buffer, std::size_t size) {
  const void* zero = std::memchr(buffer, 0, size);
  return {buffer, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - buffer) : size};
}

std::vector<NvidiaDeviceSample> parseNvidiaFixture(std::string_view text) {
  std::vector<NvidiaDeviceSample> samples;
  forEachLine(text, [&](std::string_view line) {
    if (auto sample = parseFixtureLine(line)) samples.push_back(std::move(*sample));
    return true;
  });
  return samples;
}

NvidiaLibrary::NvidiaLibrary(std::string fixturePath) : fixturePath_(std::move(fixturePath)) {}

NvidiaLibrary::~NvidiaLibrary() {
  unload();
}

// Shutdown must come before dlclose, because shutdown_ points into the library's code. The entry
// points keep their old values afterwards, and the cleared initialised_ is what stops queries from
// calling them. loadAttempted_ stays set, so after a failed load no query tries again.
void NvidiaLibrary::unload() {
  if (initialised_ && shutdown_) shutdown_();
  if (libraryHandle_) ::dlclose(libraryHandle_);
  libraryHandle_ = nullptr;
  initialised_ = false;
}

void NvidiaLibrary::release() {
  if (!initialised_) return;  // never loaded, or failed for the rest of the run
  unload();
  // This is the difference from a failed load: with the flag cleared, the next query runs
  // loadLibrary again.
  loadAttempted_ = false;
}

std::vector<NvidiaDeviceSample> NvidiaLibrary::queryNvidiaDevices(const AsleepTest& asleep) {
  if (!fixturePath_.empty()) {
    // The fixture is read anew at every query, so a changed file shows at the next one. An
    // unreadable file gives no GPUs.
    if (!readFileInto(fixturePath_, fixtureBuffer_)) return {};
    std::vector<NvidiaDeviceSample> samples = parseNvidiaFixture(fixtureBuffer_);
    if (!asleep) return samples;
    for (NvidiaDeviceSample& sample : samples) {
      if (!asleep(sample.busId)) continue;
      // A fresh sample drops every reading at once, so a sleeping GPU looks the same from a
      // fixture as from the library: bus ID only.
      NvidiaDeviceSample bare;
      bare.busId = std::move(sample.busId);
      sample = std::move(bare);
    }
    return samples;
  }
  if (!loadAttempted_) loadLibrary();
  if (!initialised_) return {};
  return queryLibrary(asleep);
}

void NvidiaLibrary::loadLibrary() {
  // Set before anything can fail, so that a missing library costs one attempt and not one per
  // query.
  loadAttempted_ = true;
  libraryHandle_ = ::dlopen("libnvidia-ml.so.1", RTLD_NOW);
  if (!libraryHandle_) return;
  // A library without every entry point, or one that cannot initialise, is
  // of no use for the rest of the run: it is not kept loaded.
  if (resolveEntryPoints() && init_() == 0) {
    initialised_ = true;
    // The per-process calls are optional, so their absence does not undo the initialisation.
    resolveProcessEntryPoints();
  } else {
    unload();
  }
}

// Each lookup stands to the left of && so that it runs even after an earlier miss. Swapping the
// operands would leave later members with whatever they held before.
bool NvidiaLibrary::resolveEntryPoints() {
  void* handle = libraryHandle_;
  bool found = lookUp(handle, "nvmlInit_v2", init_);
  found = lookUp(handle, "nvmlShutdown", shutdown_) && found;
  found = lookUp(handle, "nvmlDeviceGetCount_v2", getCount_) && found;
  found = lookUp(handle, "nvmlDeviceGetHandleByIndex_v2", getHandleByIndex_) && found;
  // Either version is stored in the same member and fills the same PciInfo, so one of the two is
  // enough.
  if (!lookUp(handle, "nvmlDeviceGetPciInfo_v3", getPciInfo_)) {
    found = lookUp(handle, "nvmlDeviceGetPciInfo_v2", getPciInfo_) && found;
  }
  found = lookUp(handle, "nvmlDeviceGetName", getName_) && found;
  found = lookUp(handle, "nvmlDeviceGetUtilizationRates", getUtilization_) && found;
  found = lookUp(handle, "nvmlDeviceGetMemoryInfo", getMemoryInfo_) && found;
  found = lookUp(handle, "nvmlDeviceGetClockInfo", getClockInfo_) && found;
  return found;
}

// Needs an initialised library, since it calls the entry points unchecked. A device that fails is
// skipped without ending the walk. Each visit gets a sample of its own that holds only the bus ID,
// and the visitor may move from it.
void NvidiaLibrary::forEachDevice(
    const std::function<void(void* device, NvidiaDeviceSample& sample)>& visit) {
  unsigned int count = 0;
  if (getCount_(&count) != 0) return;
  for (unsigned int index = 0; index < count; ++index) {
    void* device = nullptr;
    if (getHandleByIndex_(index, &device) != 0 || device == nullptr) continue;
    NvidiaDeviceSample sample;
    if (readBusId(device, sample)) visit(device, sample);
  }
}

std::vector<NvidiaDeviceSample> NvidiaLibrary::queryLibrary(const AsleepTest& asleep) {
  std::vector<NvidiaDeviceSample> samples;
  forEachDevice([&](void* device, NvidiaDeviceSample& sample) {
    // The bus ID is already known here, so the sleep test can run before any of the queries in
    // readDevice.
    if (!asleep || !asleep(sample.busId)) readDevice(device, sample);
    samples.push_back(std::move(sample));
  });
  return samples;
}

// The bus ID says which GPU a handle is; a device without one is dropped.
bool NvidiaLibrary::readBusId(void* device, NvidiaDeviceSample& sample) {
  PciInfo pciInfo{};
  if (getPciInfo_(device, &pciInfo) == 0) {
    std::string_view busId = boundedText(pciInfo.busId, sizeof pciInfo.busId);
    // The longer field is preferred, and the 16-byte one serves when the library left it empty.
    if (busId.empty()) busId = boundedText(pciInfo.legacyBusId, sizeof pciInfo.legacyBusId);
    sample.busId = normalizeBusId(busId);
  }
  return !sample.busId.empty();
}

// Each query stands alone: one that fails leaves its fields at their unknown defaults and the
// others still count.
void NvidiaLibrary::readDevice(void* device, NvidiaDeviceSample& sample) {
  char name[kNameBytes] = {};
  if (getName_(device, name, kNameBytes) == 0)
    sample.name = sanitizeField(boundedText(name, kNameBytes));

  Utilization utilization{};
  if (getUtilization_(device, &utilization) == 0)
    sample.utilisationPercent = utilization.gpuPercent;

  MemoryInfo memory{};
  // A total of 0 is taken as no reading. Used memory is capped at the total, so a used count of 9
  // with a total of 8 is stored as 8.
  if (getMemoryInfo_(device, &memory) == 0 && memory.total != 0) {
    sample.memoryTotalBytes = memory.total;
    sample.memoryUsedBytes = std::min(memory.used, memory.total);
  }

  unsigned int clockMhz = 0;
  if (getClockInfo_(device, kGraphicsClock, &clockMhz) == 0) sample.graphicsClockMhz = clockMhz;
}

}  // namespace vantrel
