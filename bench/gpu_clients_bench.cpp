// SPDX-License-Identifier: MIT
// Times the DRM client reader on a generated proc tree: a request that walks
// every process's descriptors, and a request between walks that reads only
// the cached fdinfo files.
//
//   gpu_clients_bench <tree dir> [processes] [descriptors] [drm every n-th process] [rounds]
//
// The tree is built under <tree dir>/proc (and removed first if present):
// every process has the given number of descriptors linked to ordinary
// targets; every n-th process also links its last two to /dev/dri nodes and
// has amdgpu-style fdinfo files for them.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "gpu/drm_clients.h"

namespace fs = std::filesystem;

namespace {

void buildTree(const fs::path& proc, int processes, int descriptors, int drmEvery) {
  fs::remove_all(proc);
  for (int p = 0; p < processes; ++p) {
    const fs::path process = proc / std::to_string(1000 + p);
    fs::create_directories(process / "fd");
    fs::create_directories(process / "fdinfo");
    for (int fd = 0; fd < descriptors; ++fd) {
      bool drm = p % drmEvery == 0 && fd >= descriptors - 2;
      std::string target = fd < 3   ? "/dev/pts/0"
                           : drm    ? "/dev/dri/renderD128"
                           : fd % 2 ? "socket:[" + std::to_string(40000 + p * 100 + fd) + "]"
                                    : "/usr/lib/x86_64-linux-gnu/libfoo.so." + std::to_string(fd);
      fs::create_symlink(target, process / "fd" / std::to_string(fd));
      if (!drm) continue;
      std::ofstream(process / "fdinfo" / std::to_string(fd))
          << "pos:\t0\nflags:\t02100002\nmnt_id:\t24\nino:\t1053\ndrm-driver:\tamdgpu\n"
          << "drm-client-id:\t" << p << "\ndrm-pdev:\t0000:03:00.0\npasid:\t32770\n"
          << "drm-resident-vram:\t" << 1024 + p << " KiB\ndrm-resident-gtt:\t2 MiB\n"
          << "drm-engine-gfx:\t" << 1000000 + p << " ns\ndrm-engine-compute:\t0 ns\n"
          << "drm-engine-dma:\t12 ns\ndrm-engine-dec:\t0 ns\ndrm-engine-enc:\t0 ns\n";
    }
  }
}

double microsecondsPerRequest(vantrel::DrmClientTracker& tracker,
                              const std::vector<vantrel::GpuRecord>& gpus, int rounds,
                              std::size_t& rows) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) rows = tracker.readDrmClients(gpus).rows.size();
  std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <tree dir> [processes] [descriptors] [drm every] [rounds]\n",
                 argv[0]);
    return 64;
  }
  const fs::path proc = fs::path(argv[1]) / "proc";
  const int processes = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int descriptors = argc > 3 ? std::atoi(argv[3]) : 20;
  const int drmEvery = argc > 4 ? std::atoi(argv[4]) : 10;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 200;
  buildTree(proc, processes, descriptors, drmEvery);

  std::vector<vantrel::GpuRecord> gpus(1);
  gpus[0].pciAddress = "0000:03:00.0";
  std::size_t rows = 0;

  vantrel::DrmClientTracker walking(proc.string(), 0);  // walks at every request
  double walk = microsecondsPerRequest(walking, gpus, rounds, rows);
  std::printf("request with walk:     %10.1f us  (%d processes x %d descriptors, %zu rows)\n", walk,
              processes, descriptors, rows);

  vantrel::DrmClientTracker cached(proc.string(), std::numeric_limits<std::uint64_t>::max());
  cached.readDrmClients(gpus);  // the one walk
  double between = microsecondsPerRequest(cached, gpus, rounds, rows);
  std::printf("request between walks: %10.1f us  (%zu rows)\n", between, rows);
  return 0;
}
