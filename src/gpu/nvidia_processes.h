// SPDX-License-Identifier: MIT
#pragma once

// The per-process answers of NVIDIA's management library, read from the bytes
// of the library's 64-bit structures at their documented offsets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// The library's return codes that the per-process calls need told apart.
inline constexpr int kNvmlSuccess = 0;
inline constexpr int kNvmlNotFound = 6;
inline constexpr int kNvmlInsufficientSize = 7;

// A memory amount the library does not know.
inline constexpr std::uint64_t kNvmlUnknownMemory = 0xFFFFFFFFFFFFFFFFull;

// The forms of the running-process calls, newest first.
enum class RunningProcessForm { V3, V2, Plain };

// The size of one entry of a running-process call's answer: 16 bytes for the
// plain form, 24 for _v2, and for _v3 32 where the library has the
// confidential-computing memory call but not the detail list (the releases
// whose entry grew without a new version), else 24.
std::size_t runningProcessStride(RunningProcessForm form, bool hasConfComputeMemSizeInfo,
                                 bool hasRunningProcessDetailList);

struct NvidiaRunningProcess {
  std::uint32_t pid = 0;
  std::int64_t usedMemoryBytes = -1;  // -1: unknown
};

// count entries of stride bytes each (pid at 0, used memory at 8); bytes
// holds at least count * stride bytes.
std::vector<NvidiaRunningProcess> parseRunningProcesses(const unsigned char* bytes,
                                                        std::size_t count, std::size_t stride);

// One process's utilisation sample; a percentage above 100 or one the call
// does not give is -1.
struct NvidiaProcessSample {
  std::uint32_t pid = 0;
  std::uint64_t timeStamp = 0;  // the library's microseconds
  int sm = -1;
  int memory = -1;
  int encoder = -1;
  int decoder = -1;
  int jpeg = -1;
  int ofa = -1;
};

// The newer call's samples: 40 bytes each, the time stamp at 0, then the pid
// and the six percentages as 32-bit words from byte 8.
inline constexpr std::size_t kUtilizationInfoSampleBytes = 40;
std::vector<NvidiaProcessSample> parseUtilizationInfoSamples(const unsigned char* bytes,
                                                             std::size_t count);

// The older call's samples: 32 bytes each, the pid at 0, the time stamp at
// 8 and four percentages from byte 16; no jpeg or ofa.
inline constexpr std::size_t kProcessUtilizationSampleBytes = 32;
std::vector<NvidiaProcessSample> parseProcessUtilizationSamples(const unsigned char* bytes,
                                                                std::size_t count);

// The newer call's versioned structure: version, count, the last time seen,
// then a pointer to the samples; its version word is its size | 1 << 24.
inline constexpr std::size_t kUtilizationInfoBytes = 24;
inline constexpr std::uint32_t kUtilizationInfoVersion =
    static_cast<std::uint32_t>(kUtilizationInfoBytes) | (1u << 24);

// What the library says of the processes on one GPU.
struct NvidiaGpuProcess {
  std::uint32_t pid = 0;
  bool running = false;               // listed by a running-process call
  std::int64_t usedMemoryBytes = -1;  // of a running process; -1: unknown
  bool hasUsage = false;
  NvidiaProcessSample usage;  // the percentages and sample time when hasUsage
  std::int64_t sampleTime = -1;
};

struct NvidiaGpuProcesses {
  std::string busId;                        // normalised, lower case
  std::vector<NvidiaGpuProcess> processes;  // by ascending pid
};

// The running processes of the compute and graphics calls (each maybe
// empty) and the utilisation samples of one GPU, put together by process:
// a running process without a sample ran nothing since lastSampleTime, and
// has 0 for every percentage the call gives with that time; in MIG mode
// (mig) every percentage and the time are -1. withJpegAndOfa: the samples
// come from the newer call. hasSamples: a utilisation call answered.
std::vector<NvidiaGpuProcess> combineNvidiaProcesses(
    const std::vector<NvidiaRunningProcess>& compute,
    const std::vector<NvidiaRunningProcess>& graphics,
    const std::vector<NvidiaProcessSample>& samples, bool hasSamples, bool withJpegAndOfa,
    std::uint64_t lastSampleTime, bool mig);

// The latest time stamp of the samples, or lastSampleTime when none is later.
std::uint64_t latestSampleTime(const std::vector<NvidiaProcessSample>& samples,
                               std::uint64_t lastSampleTime);

}  // namespace vantrel
