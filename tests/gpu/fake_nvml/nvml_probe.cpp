// SPDX-License-Identifier: MIT
// Drives the NVIDIA binding in a process of its own, so that the library it
// loads comes from LD_LIBRARY_PATH: nvml_probe <queries> [fixture path].
// Prints each query's samples, then whether the library is still mapped
// after the binding was destroyed.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "gpu/nvidia_library.h"

namespace {

bool libraryMapped() {
  void* handle = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  ::dlclose(handle);
  return true;
}

void appendToLog(const char* line) {
  const char* path = std::getenv("FAKE_NVML_LOG");
  if (!path || !*path) return;
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", line);
    std::fclose(file);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int queries = argc > 1 ? std::atoi(argv[1]) : 1;
  std::string fixture = argc > 2 ? argv[2] : "";
  auto library = std::make_unique<vantrel::NvidiaLibrary>(fixture);
  for (int query = 0; query < queries; ++query) {
    std::cout << "query\t" << query << '\n';
    for (const auto& sample : library->queryNvidiaDevices()) {
      std::cout << "sample\t" << sample.busId << '\t' << sample.name << '\t'
                << sample.utilisationPercent << '\t' << sample.memoryUsedBytes << '\t'
                << sample.memoryTotalBytes << '\t' << sample.graphicsClockMhz << '\n';
    }
  }
  std::cout << "mapped before release\t" << libraryMapped() << '\n';
  library.reset();
  appendToLog("released");
  std::cout << "mapped after release\t" << libraryMapped() << '\n';
  return 0;
}
