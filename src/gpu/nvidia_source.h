// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "gpu/gpu_record.h"
#include "gpu/nvidia_library.h"

namespace vantrel {

// Puts the NVIDIA readings on the GPUs with the same bus ID, appending a
// record for every GPU the list does not hold yet.
void mergeNvidiaSamples(std::vector<GpuRecord>& gpus,
                        const std::vector<NvidiaDeviceSample>& samples);

// The readings of NVIDIA GPUs from the management library (or its fixture),
// put on the GPU list. Whether the library is needed at a snapshot is the
// wake policy's decision; the collector asks this source only then.
class NvidiaSource {
 public:
  explicit NvidiaSource(std::string fixturePath) : library_(std::move(fixturePath)) {}

  // Queries every GPU the library knows (those asleep for their bus ID only)
  // and merges the readings into gpus; GPUs not listed yet are appended.
  void read(std::vector<GpuRecord>& gpus, const NvidiaLibrary::AsleepTest& asleep);

  // The processes on the GPUs that are not asleep (NvidiaLibrary::queryNvidiaProcesses).
  std::vector<NvidiaGpuProcesses> readProcesses(const NvidiaLibrary::AsleepTest& asleep,
                                                const NvidiaLibrary::ProcessTest& processThere) {
    return library_.queryNvidiaProcesses(asleep, processThere);
  }

  // Lets go of the library, so that its GPUs can power down; the next read
  // loads it again.
  void release();

 private:
  NvidiaLibrary library_;
};

}  // namespace vantrel
