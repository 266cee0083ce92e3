// SPDX-License-Identifier: MIT
// NVIDIA's management library: the per-process calls.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "gpu/nvidia_library.h"

namespace vantrel {

namespace {

// A list that grows between the call that sizes it and the call that fills
// it is asked for again, this many times at most.
constexpr int kSizedCallTries = 3;
// Room for a few more entries than the sizing call gave.
constexpr unsigned int kSpareEntries = 4;

// Gives null when the library lacks the symbol, so callers must test the pointer before calling
// it.
template <typename Fn>
Fn entryPoint(void* handle, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(handle, name));
}

bool present(void* handle, const char* name) {
  return ::dlsym(handle, name) != nullptr;
}

// Calls call(count, buffer) first to learn the count, then with a buffer of
// room for it: the filled entries' count, or nothing when the call fails or
// the list keeps growing.
template <typename Call>
std::optional<unsigned int> sizedCall(std::vector<unsigned char>& buffer, std::size_t entryBytes,
                                      Call&& call) {
  unsigned int count = 0;
  int status = call(count, nullptr);
  // Success without a buffer means that there was nothing to list. Any status other than success
  // or insufficient size skips the loop and gives nothing.
  if (status == kNvmlSuccess) return 0u;
  for (int attempt = 0; attempt < kSizedCallTries && status == kNvmlInsufficientSize; ++attempt) {
    // The limit also bounds the allocation below and keeps the addition of the spare entries from
    // wrapping.
    if (count > (1u << 20)) return std::nullopt;  // no GPU runs a million processes
    const unsigned int room = count + kSpareEntries;
    buffer.assign(static_cast<std::size_t>(room) * entryBytes, 0);
    // The count goes in as the room available and comes back as the entries filled, or as the new
    // need when the list outgrew the room. With a first answer of 10 the buffer holds 14, so up to
    // four new entries still fit without another try.
    count = room;
    status = call(count, buffer.data());
    // The cap keeps the parsers inside the buffer, whatever count comes back.
    if (status == kNvmlSuccess) return std::min(count, room);
  }
  return std::nullopt;
}

}  // namespace

void NvidiaLibrary::resolveProcessEntryPoints() {
  void* handle = libraryHandle_;
  // Cleared first, because after a release and a new load the old pointers would lead into an
  // unloaded library.
  processCalls_ = {};
  const bool confCompute = present(handle, "nvmlDeviceGetConfComputeMemSizeInfo");
  const bool detailList = present(handle, "nvmlDeviceGetRunningProcessDetailList");
  struct Form {
    RunningProcessForm form;
    const char* compute;
    const char* graphics;
  };
  // Ordered from newest to oldest, as the loop below takes the first form it finds.
  const Form forms[] = {
      {RunningProcessForm::V3, "nvmlDeviceGetComputeRunningProcesses_v3",
       "nvmlDeviceGetGraphicsRunningProcesses_v3"},
      {RunningProcessForm::V2, "nvmlDeviceGetComputeRunningProcesses_v2",
       "nvmlDeviceGetGraphicsRunningProcesses_v2"},
      {RunningProcessForm::Plain, "nvmlDeviceGetComputeRunningProcesses",
       "nvmlDeviceGetGraphicsRunningProcesses"},
  };
  for (const Form& form : forms) {
    auto compute = entryPoint<RunningProcessesFn>(handle, form.compute);
    auto graphics = entryPoint<RunningProcessesFn>(handle, form.graphics);
    // One call of a form is enough to choose it, and the other may stay null. The two are never
    // mixed from different forms, because a single stride describes the entries of both. When no
    // form is found, both stay null and runningProcesses gives empty lists.
    if (!compute && !graphics) continue;
    processCalls_.compute = compute;
    processCalls_.graphics = graphics;
    processCalls_.stride = runningProcessStride(form.form, confCompute, detailList);
    break;
  }
  processCalls_.processesUtilizationInfo =
      entryPoint<ProcessesUtilizationInfoFn>(handle, "nvmlDeviceGetProcessesUtilizationInfo");
  processCalls_.processUtilization =
      entryPoint<ProcessUtilizationFn>(handle, "nvmlDeviceGetProcessUtilization");
  processCalls_.migMode = entryPoint<MigModeFn>(handle, "nvmlDeviceGetMigMode");
}

std::vector<NvidiaGpuProcesses> NvidiaLibrary::queryNvidiaProcesses(
    const AsleepTest& asleep, const ProcessTest& processThere) {
  std::vector<NvidiaGpuProcesses> gpus;
  // A fixture describes devices only, so the real library is not loaded beside it.
  if (!fixturePath_.empty()) return gpus;
  if (!loadAttempted_) loadLibrary();
  if (!initialised_) return gpus;
  forEachDevice([&](void* device, NvidiaDeviceSample& identity) {
    // Tested before any query of the device itself. A sleeping GPU gets no entry at all here,
    // unlike in queryNvidiaDevices, and its last sample time stays as it was.
    if (asleep && asleep(identity.busId)) return;
    const std::vector<NvidiaRunningProcess> compute = runningProcesses(device, false, processThere);
    const std::vector<NvidiaRunningProcess> graphics = runningProcesses(device, true, processThere);
    // A GPU seen for the first time starts at 0. The reference writes back into the map, so it
    // must be taken before the bus ID is moved away below.
    std::uint64_t& lastSampleTime = lastSampleTimes_[identity.busId];
    const bool mig = migEnabled(device);
    std::vector<NvidiaProcessSample> samples;
    bool withJpegAndOfa = false;
    const bool hasSamples =
        !mig && utilisationSamples(device, lastSampleTime, samples, withJpegAndOfa);
    NvidiaGpuProcesses& gpu = gpus.emplace_back();
    gpu.busId = std::move(identity.busId);
    gpu.processes = combineNvidiaProcesses(compute, graphics, samples, hasSamples, withJpegAndOfa,
                                           lastSampleTime, mig);
    // Moved forward only after the samples were fetched and combined, since both steps need the
    // previous time. The next snapshot then asks only for what is newer.
    lastSampleTime = latestSampleTime(samples, lastSampleTime);
  });
  return gpus;
}

std::vector<NvidiaRunningProcess> NvidiaLibrary::runningProcesses(void* device, bool graphics,
                                                                  const ProcessTest& processThere) {
  // Either pointer may be null on its own, which gives an empty list for that kind only.
  RunningProcessesFn call = graphics ? processCalls_.graphics : processCalls_.compute;
  if (!call) return {};
  const std::size_t stride = processCalls_.stride;
  std::optional<unsigned int> filled = sizedCall(
      callBuffer_, stride,
      [&](unsigned int& count, unsigned char* entries) { return call(device, &count, entries); });
  if (!filled || *filled == 0) return {};
  // Parsed into a list of its own at once, because callBuffer_ is reused by the next call.
  std::vector<NvidiaRunningProcess> processes =
      parseRunningProcesses(callBuffer_.data(), *filled, stride);
  // Read with the wrong entry size, the process IDs are memory amounts and
  // instance numbers: one that names no process drops the whole answer.
  for (const NvidiaRunningProcess& process : processes) {
    // Process ID 0 is refused even without a test. A process that ends between the call and this
    // check also empties the list, until the next query.
    if (process.pid == 0 || (processThere && !processThere(process.pid))) return {};
  }
  return processes;
}

// Only the current mode counts, not the pending one. A library without the call, or a call that
// fails, means not enabled.
bool NvidiaLibrary::migEnabled(void* device) {
  unsigned int current = 0;
  unsigned int pending = 0;
  return processCalls_.migMode && processCalls_.migMode(device, &current, &pending) == 0 &&
         current == 1;
}

// The samples newer than lastSampleTime, from the newer call when the
// library has it; true when a call answered (NOT_FOUND: no sample since).
bool NvidiaLibrary::utilisationSamples(void* device, std::uint64_t lastSampleTime,
                                       std::vector<NvidiaProcessSample>& samples,
                                       bool& withJpegAndOfa) {
  // When this call exists its answer is final: a failure does not fall back to the older call
  // below.
  if (auto infoCall = processCalls_.processesUtilizationInfo) {
    withJpegAndOfa = true;
    // sizedCall gives nothing for every kind of failure, so the last status is kept here to tell
    // NOT_FOUND from a real error.
    int lastStatus = kNvmlSuccess;
    std::optional<unsigned int> filled = sizedCall(
        callBuffer_, kUtilizationInfoSampleBytes, [&](unsigned int& count, unsigned char* array) {
          unsigned char info[kUtilizationInfoBytes] = {};
          const std::uint32_t version = kUtilizationInfoVersion;
          const std::uint64_t lastSeen = lastSampleTime;
          void* pointer = array;
          // The request is laid out by hand: version at byte 0, count at 4, last sample time at 8
          // and the array's address at 16. On the sizing call that address is null.
          std::memcpy(info, &version, 4);
          std::memcpy(info + 4, &count, 4);
          std::memcpy(info + 8, &lastSeen, 8);
          std::memcpy(info + 16, &pointer, sizeof pointer);
          lastStatus = infoCall(device, info);
          // The library answers with the count inside the record, so it is copied back for
          // sizedCall to size the buffer or count the entries.
          std::memcpy(&count, info + 4, 4);
          return lastStatus;
        });
    if (filled) samples = parseUtilizationInfoSamples(callBuffer_.data(), *filled);
    // NOT_FOUND gives true with an empty list, so the caller can tell a GPU without new samples
    // from one that cannot be asked.
    return filled.has_value() || lastStatus == kNvmlNotFound;
  }
  if (auto call = processCalls_.processUtilization) {
    // Tells the caller that samples from this older call carry no JPEG and OFA readings.
    withJpegAndOfa = false;
    int lastStatus = kNvmlSuccess;
    std::optional<unsigned int> filled =
        sizedCall(callBuffer_, kProcessUtilizationSampleBytes,
                  [&](unsigned int& count, unsigned char* array) {
                    // This call takes the count and the time as plain arguments, so no record is
                    // built. The status is kept for the same reason as above.
                    lastStatus = call(device, array, &count, lastSampleTime);
                    return lastStatus;
                  });
    if (filled) samples = parseProcessUtilizationSamples(callBuffer_.data(), *filled);
    return filled.has_value() || lastStatus == kNvmlNotFound;
  }
  return false;
}

}  // namespace vantrel
