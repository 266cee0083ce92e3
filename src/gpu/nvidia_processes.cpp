// SPDX-License-Identifier: MIT
#include "gpu/nvidia_processes.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace vantrel {

namespace {

// Turns the raw arrays of NVIDIA's management library into typed records and joins them by pid
// into one list for a GPU. runningProcessStride gives the entry size that parseRunningProcesses
// steps by, while the two sample parsers use fixed sizes. Their results meet in
// combineNvidiaProcesses. Nothing is kept between calls, so the last sample time is passed in and
// latestSampleTime moves it forward.
constexpr std::size_t kPlainStride = 16;
constexpr std::size_t kV2Stride = 24;
constexpr std::size_t kWideV3Stride = 32;
constexpr std::uint32_t kLargestPercent = 100;

// Copies the bytes out, so the offset needs no alignment for T. There is no bounds check: offset +
// sizeof(T) must lie within the buffer.
template <typename T>
T readAt(const unsigned char* bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

// The range test runs on the unsigned word, before the cast to int: 100 stays 100, while 101 and
// 0xFFFFFFFF both become -1.
int percent(const unsigned char* bytes, std::size_t offset) {
  const auto value = readAt<std::uint32_t>(bytes, offset);
  return value > kLargestPercent ? -1 : static_cast<int>(value);
}

}  // namespace

std::size_t runningProcessStride(RunningProcessForm form, bool hasConfComputeMemSizeInfo,
                                 bool hasRunningProcessDetailList) {
  switch (form) {
    case RunningProcessForm::Plain:
      return kPlainStride;
    case RunningProcessForm::V2:
      return kV2Stride;
    case RunningProcessForm::V3:
      break;
  }
  return hasConfComputeMemSizeInfo && !hasRunningProcessDetailList ? kWideV3Stride : kV2Stride;
}

std::vector<NvidiaRunningProcess> parseRunningProcesses(const unsigned char* bytes,
                                                        std::size_t count, std::size_t stride) {
  std::vector<NvidiaRunningProcess> processes;
  processes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // A wrong stride spoils every entry after the first: stepping 24 through 32-byte entries would
    // read the second pid from the tail of the first entry.
    const unsigned char* entry = bytes + i * stride;
    NvidiaRunningProcess process;
    process.pid = readAt<std::uint32_t>(entry, 0);
    const auto memory = readAt<std::uint64_t>(entry, 8);
    // An amount above INT64_MAX would turn negative in the cast, so it keeps the default -1 as
    // well. Zero is a known amount and is stored.
    if (memory != kNvmlUnknownMemory && memory <= static_cast<std::uint64_t>(INT64_MAX))
      process.usedMemoryBytes = static_cast<std::int64_t>(memory);
    processes.push_back(process);
  }
  return processes;
}

std::vector<NvidiaProcessSample> parseUtilizationInfoSamples(const unsigned char* bytes,
                                                             std::size_t count) {
  std::vector<NvidiaProcessSample> samples;
  samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The last word read ends at byte 36; the rest of the 40 bytes is skipped by the step to the
    // next sample.
    const unsigned char* entry = bytes + i * kUtilizationInfoSampleBytes;
    NvidiaProcessSample sample;
    sample.timeStamp = readAt<std::uint64_t>(entry, 0);
    sample.pid = readAt<std::uint32_t>(entry, 8);
    sample.sm = percent(entry, 12);
    sample.memory = percent(entry, 16);
    sample.encoder = percent(entry, 20);
    sample.decoder = percent(entry, 24);
    sample.jpeg = percent(entry, 28);
    sample.ofa = percent(entry, 32);
    samples.push_back(sample);
  }
  return samples;
}

std::vector<NvidiaProcessSample> parseProcessUtilizationSamples(const unsigned char* bytes,
                                                                std::size_t count) {
  std::vector<NvidiaProcessSample> samples;
  samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* entry = bytes + i * kProcessUtilizationSampleBytes;
    NvidiaProcessSample sample;
    // The pid comes first here, so the offsets differ from the newer layout. jpeg and ofa keep
    // their default -1.
    sample.pid = readAt<std::uint32_t>(entry, 0);
    sample.timeStamp = readAt<std::uint64_t>(entry, 8);
    sample.sm = percent(entry, 16);
    sample.memory = percent(entry, 20);
    sample.encoder = percent(entry, 24);
    sample.decoder = percent(entry, 28);
    samples.push_back(sample);
  }
  return samples;
}

std::uint64_t latestSampleTime(const std::vector<NvidiaProcessSample>& samples,
                               std::uint64_t lastSampleTime) {
  // The samples may come in any order: from 50, stamps 40, 70 and 60 give 70. The result never
  // falls below the time passed in.
  for (const NvidiaProcessSample& sample : samples)
    lastSampleTime = std::max(lastSampleTime, sample.timeStamp);
  return lastSampleTime;
}

std::vector<NvidiaGpuProcess> combineNvidiaProcesses(
    const std::vector<NvidiaRunningProcess>& compute,
    const std::vector<NvidiaRunningProcess>& graphics,
    const std::vector<NvidiaProcessSample>& samples, bool hasSamples, bool withJpegAndOfa,
    std::uint64_t lastSampleTime, bool mig) {
  // The ordered map is what gives the result its ascending pids.
  std::map<std::uint32_t, NvidiaGpuProcess> byPid;
  // A process in both lists has one amount of memory: the larger one known.
  for (const auto* list : {&compute, &graphics}) {
    for (const NvidiaRunningProcess& running : *list) {
      NvidiaGpuProcess& process = byPid[running.pid];
      process.pid = running.pid;
      process.running = true;
      // Unknown is -1, so any known amount wins, even 0. Amounts of 300 and 200 give 300, not 500.
      process.usedMemoryBytes = std::max(process.usedMemoryBytes, running.usedMemoryBytes);
    }
  }
  // MIG mode comes before hasSamples: the samples are ignored, and a pid found only in them is not
  // listed.
  if (mig) {
    for (auto& [pid, process] : byPid) {
      process.hasUsage = true;
      process.usage = NvidiaProcessSample{};
      process.usage.pid = pid;
    }
  } else if (hasSamples) {
    // The latest sample of each process; a process the library lists as
    // running without one ran nothing since the last sample time.
    std::map<std::uint32_t, const NvidiaProcessSample*> latest;
    for (const NvidiaProcessSample& sample : samples) {
      const NvidiaProcessSample*& kept = latest[sample.pid];
      // A new slot starts as null. On equal stamps the later sample in the list wins: of 5, 9, 9
      // the third is kept.
      if (!kept || kept->timeStamp <= sample.timeStamp) kept = &sample;
    }
    for (const auto& [pid, sample] : latest) {
      // A pid that only the samples name gets an entry here, with running false and its memory
      // unknown.
      NvidiaGpuProcess& process = byPid[pid];
      process.pid = pid;
      process.hasUsage = true;
      process.usage = *sample;
      process.sampleTime = sample->timeStamp > static_cast<std::uint64_t>(INT64_MAX)
                               ? -1
                               : static_cast<std::int64_t>(sample->timeStamp);
    }
    for (auto& [pid, process] : byPid) {
      // This loop must follow the one above: hasUsage marks the processes with a real sample,
      // which the zeros would otherwise overwrite.
      if (process.hasUsage || !process.running) continue;
      process.hasUsage = true;
      process.usage = NvidiaProcessSample{};
      process.usage.pid = pid;
      process.usage.sm = process.usage.memory = process.usage.encoder = process.usage.decoder = 0;
      // Otherwise both stay -1, since a call that does not report them cannot show that they were
      // 0.
      if (withJpegAndOfa) process.usage.jpeg = process.usage.ofa = 0;
      process.sampleTime = lastSampleTime > static_cast<std::uint64_t>(INT64_MAX)
                               ? -1
                               : static_cast<std::int64_t>(lastSampleTime);
    }
  }
  std::vector<NvidiaGpuProcess> processes;
  processes.reserve(byPid.size());
  for (auto& [pid, process] : byPid) processes.push_back(process);
  return processes;
}

}  // namespace vantrel
