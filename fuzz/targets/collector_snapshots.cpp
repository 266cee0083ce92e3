// SPDX-License-Identifier: MIT
// Whole snapshots of a small machine whose files and names come from the
// input: the pieces (cut at zero bytes) become the proc stat, meminfo,
// loadavg, uptime, cpuinfo, net/dev and net/route files, a process's stat and
// status files, the passwd file, a hwmon chip (entry name, chip name, input
// name, reading, label), a power zone (directory name, zone name, counter),
// a CPU's topology and cache lists, a DRM client's fdinfo file, the AMD clock
// table, and the udev, statfs and NVIDIA fixtures. Every collector writes two
// snapshots (the first discovers, the second uses what was kept), and every
// line they write must be a record of their kind with its number of fields.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "gpu/gpu_collector.h"
#include "power/power_collector.h"
#include "processes/process_collector.h"
#include "resources/resources_collector.h"
#include "storage/storage_collector.h"
#include "support/record_widths.h"
#include "thermals/thermal_collector.h"
#include "util/source_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace vantrel;

const fs::path& root() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "vantrel-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return path;
}

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A directory entry name from outside text: anything but '/' and the zero
// byte, never empty, "." or "..".
std::string entryName(std::string_view text, std::string_view fallback) {
  std::string name;
  for (char c : text.substr(0, 64)) {
    if (c != '/') name.push_back(c);
  }
  if (name.empty() || name == "." || name == "..") return std::string(fallback);
  return name;
}

// The record tags of each snapshot schema (their widths: record_widths.h).
const std::map<std::string, std::set<std::string, std::less<>>>& recordTags() {
  static const std::map<std::string, std::set<std::string, std::less<>>> tags = {
      {"activity-resources",
       {"frequency", "cpu", "cpu-topo", "memory", "tasks", "network", "disk"}},
      {"activity-processes", {"process"}},
      {"activity-thermals", {"temperature"}},
      {"activity-gpus", {"gpu", "engine", "gpu-memory"}},
      {"activity-storage", {"storage"}},
      {"activity-process-power", {"package"}},
  };
  return tags;
}

std::vector<std::string> splitAt(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  while (true) {
    std::size_t at = text.find(separator);
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

void checkSnapshot(const std::string& out, const std::string& schema) {
  FUZZ_CHECK(!out.empty() && out.back() == '\n');
  std::vector<std::string> lines = splitAt(std::string_view(out).substr(0, out.size() - 1), '\n');
  FUZZ_CHECK(lines.size() >= 2);
  FUZZ_CHECK(lines[0] == "schema\t" + schema + "\t1");
  std::vector<std::string> sample = splitAt(lines[1], '\t');
  FUZZ_CHECK(sample[0] == "sample");
  FUZZ_CHECK(sample.size() == (schema == "activity-processes" ? test::kProcessesSampleFields
                                                              : test::recordWidth("sample")));
  FUZZ_CHECK(fuzz::isWord(sample[1]));
  const auto& tags = recordTags().at(schema);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    FUZZ_CHECK(lines[i].find('\r') == std::string::npos);
    std::vector<std::string> fields = splitAt(lines[i], '\t');
    if (tags.count(fields[0]) == 0 || test::recordWidth(fields[0]) != fields.size()) {
      std::fprintf(stderr, "bad line in %s: [%s]\n", schema.c_str(), lines[i].c_str());
      std::abort();
    }
  }
}

template <typename Collector>
void snapshotTwice(Collector& collector, const std::string& schema) {
  for (int round = 0; round < 2; ++round) {
    std::ostringstream out;
    collector.writeSnapshot(out);
    checkSnapshot(out.str(), schema);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> piece = splitAt(vantrel::fuzz::asText(data, size), '\0');
  piece.resize(24);
  const fs::path& base = root();
  std::error_code ignored;
  fs::remove_all(base / "proc", ignored);
  fs::remove_all(base / "sys", ignored);

  const fs::path proc = base / "proc";
  write(proc / "stat", piece[0]);
  write(proc / "meminfo", piece[1]);
  write(proc / "loadavg", piece[2]);
  write(proc / "uptime", piece[3]);
  write(proc / "cpuinfo", piece[4]);
  write(proc / "net/dev", piece[5]);
  write(proc / "net/route", piece[6]);
  write(proc / "7/stat", piece[7]);
  write(proc / "7/status", piece[8]);
  fs::create_directories(proc / "7/fd");
  fs::create_symlink("/dev/dri/renderD128", proc / "7/fd/3", ignored);
  write(proc / "7/fdinfo/3", piece[9]);
  write(base / "passwd", piece[10]);

  const fs::path sys = base / "sys";
  const fs::path chip = sys / "class/hwmon" / entryName(piece[11], "hwmon0");
  write(chip / "name", piece[12]);
  const std::string input = entryName(piece[13], "temp1");
  write(chip / (input + "_input"), piece[14]);
  write(chip / (input + "_label"), piece[15]);
  const fs::path zone = sys / "class/powercap" / entryName(piece[16], "intel-rapl:0");
  write(zone / "name", piece[17]);
  write(zone / "energy_uj", piece[18]);
  write(zone / "max_energy_range_uj", piece[18]);
  const fs::path cpu = sys / "devices/system/cpu";
  write(cpu / "online", "0\n");
  write(cpu / "cpu0/topology/core_id", "0\n");
  write(cpu / "cpu0/topology/cluster_cpus_list", piece[19]);
  write(cpu / "cpu0/cache/index3/level", "3\n");
  write(cpu / "cpu0/cache/index3/type", "Unified\n");
  write(cpu / "cpu0/cache/index3/shared_cpu_list", piece[19]);
  const fs::path gpu = sys / "devices/pci0000:00/0000:03:00.0";
  write(gpu / "vendor", "0x1002\n");
  write(gpu / "device", "0x73bf\n");
  write(gpu / "uevent", "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:03:00.0\n");
  write(gpu / "pp_dpm_sclk", piece[20]);
  write(gpu / "gpu_busy_percent", piece[14]);
  fs::create_directories(gpu / "drm/card0");
  fs::create_directories(sys / "class/drm");
  fs::create_symlink("../../devices/pci0000:00/0000:03:00.0/drm/card0", sys / "class/drm/card0",
                     ignored);
  fs::create_symlink("../..", gpu / "drm/card0/device", ignored);
  write(base / "udev", piece[21]);
  write(base / "statfs", piece[22]);
  write(base / "nvidia", piece[23]);

  SourcePaths paths;
  paths.procRoot = proc.string();
  paths.sysRoot = sys.string();
  paths.passwdPath = (base / "passwd").string();
  paths.rootPath = base.string();
  paths.udevDataPath = (base / "udev").string();
  paths.statfsFixturePath = (base / "statfs").string();
  paths.nvidiaFixturePath = (base / "nvidia").string();

  ResourcesCollector resources(paths);
  snapshotTwice(resources, "activity-resources");
  ProcessCollector processes(paths, 100, 4);
  snapshotTwice(processes, "activity-processes");
  ThermalCollector thermals(paths);
  snapshotTwice(thermals, "activity-thermals");
  StorageCollector storage(paths);
  snapshotTwice(storage, "activity-storage");
  GpuCollector gpus(paths, 1);
  snapshotTwice(gpus, "activity-gpus");
  PowerCollector power(paths);
  snapshotTwice(power, "activity-process-power");
  return 0;
}
