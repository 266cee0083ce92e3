// SPDX-License-Identifier: MIT
// Whole snapshots of a machine built from the input: CPUs with topology,
// caches, capacities, maximum frequencies and the hybrid core lists, cpufreq
// policies, block devices, network interfaces, hwmon chips, power zones that
// replace one another, GPUs of every vendor with their memory and clock files
// and product names (from the file, the target's own PCI ID database, the
// device tree or the fallback), platform devices with and without a render
// node, a process, a DRM client on one of the DRM nodes, and the udev, statfs
// and NVIDIA files.
// Every collector writes two snapshots (the first discovers, the second uses
// what was kept); each line must be a record of its kind with its number of
// fields, and the records are compared with what the rules give for this
// machine: resources, thermals, power and storage byte for byte, the gpu
// records as a set (the DRM class is listed in directory order).
//
// Input: pieces cut at zero bytes. Piece 0 is a string of selector bytes that
// shape the machine; the others are file contents.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "gpu/drm_clients.h"
#include "gpu/gpu_collector.h"
#include "gpu/gpu_discovery.h"
#include "gpu/wake_policy.h"
#include "mount_reference.h"
#include "power/power_collector.h"
#include "processes/process_collector.h"
#include "reference.h"
#include "resources/resources_collector.h"
#include "scratch_dir.h"
#include "storage/storage_collector.h"
#include "support/record_widths.h"
#include "thermals/thermal_collector.h"
#include "util/source_paths.h"

namespace {

namespace fs = std::filesystem;
namespace ref = vantrel::reference;
using namespace vantrel;
using fuzz::writeFile;

using Text = std::optional<std::string>;  // a file's content, or no file

// Selector bytes, zero past the end.
struct Selectors {
  std::string bytes;
  std::size_t next = 0;
  // The range must not be zero, as the byte is reduced modulo it: a byte of 11 with a range of 4
  // gives 3. Past the end the byte counts as 0, so a short input takes option 0 of each remaining
  // choice and still makes a complete machine.
  unsigned take(unsigned range) {
    const unsigned char b = next < bytes.size() ? static_cast<unsigned char>(bytes[next]) : 0;
    ++next;
    return b % range;
  }
};

// Pieces of the input; a piece past the end is an empty text.
struct Pieces {
  std::vector<std::string> all;
  // Piece 0 holds the selector bytes, so file contents start at piece 1.
  std::size_t next = 1;
  // The index moves on even when the pieces have run out, and such a call gives an empty text.
  // Each call uses up one piece, so the order of calls decides which file a piece of the input
  // ends up in.
  std::string take() { return next < all.size() ? all[next++] : (++next, std::string()); }
};

// A directory entry name from outside text that stays field-safe: no '/',
// zero byte, tab, line feed or carriage return; never empty, "." or "..".
std::string entryName(std::string_view text, std::string_view fallback) {
  std::string name;
  // The cut to 32 bytes comes before the filter, so the result can be shorter than 32 bytes but
  // not longer.
  for (char c : text.substr(0, 32)) {
    if (c != '/' && c != '\0' && c != '\t' && c != '\n' && c != '\r') name.push_back(c);
  }
  // This has to look at the filtered name: "./" passes as raw text but becomes "." once the slash
  // is dropped, and would then name the directory itself.
  if (name.empty() || name == "." || name == "..") return std::string(fallback);
  return name;
}

// No content leaves the file absent, while an empty text makes an empty file. The two are
// different cases for a reader, and the references below keep them apart in the same way.
void writeIf(const fs::path& path, const Text& content) {
  if (content) writeFile(path, *content);
}

// ---- the shape of every line ----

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

// Checks only the form of a snapshot: the schema line, the sample line and then records whose tag
// belongs to the schema and whose field count fits the tag. The schema must be a key of
// recordTags(), since at() throws for another one. gpuRecordsOf relies on the two leading lines
// proven here.
void checkShape(const std::string& out, const std::string& schema) {
  FUZZ_CHECK(!out.empty() && out.back() == '\n');
  // The last line feed is left off before cutting, or the text after it would count as an empty
  // last line and fail the tag check.
  std::vector<std::string> lines = ref::cut(std::string_view(out).substr(0, out.size() - 1), '\n');
  FUZZ_CHECK(lines.size() >= 2);
  FUZZ_CHECK(lines[0] == "schema\t" + schema + "\t1");
  std::vector<std::string> sample = ref::cut(lines[1], '\t');
  FUZZ_CHECK(sample[0] == "sample");
  // The width is checked before the second field is read. The processes schema has a sample line
  // of its own width; the others share one.
  FUZZ_CHECK(sample.size() == (schema == "activity-processes" ? test::kProcessesSampleFields
                                                              : test::recordWidth("sample")));
  FUZZ_CHECK(fuzz::isWord(sample[1]));
  const auto& tags = recordTags().at(schema);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    // Lines are cut at line feeds only, so a carriage return that came in with a file's text would
    // otherwise stay hidden inside a field.
    FUZZ_CHECK(lines[i].find('\r') == std::string::npos);
    std::vector<std::string> fields = ref::cut(lines[i], '	');
    // The tag is looked up first, so the width is asked only for a tag this schema knows.
    if (tags.count(fields[0]) == 0 || test::recordWidth(fields[0]) != fields.size()) {
      std::fprintf(stderr, "bad line in %s: [%s]\n", schema.c_str(), lines[i].c_str());
      std::abort();
    }
  }
}

// Returns when the texts are equal and otherwise prints both and aborts, which the fuzzer reports
// as a finding. The comparison covers the whole strings, while the printed text stops at a zero
// byte.
void expectEqual(const std::string& what, const std::string& got, const std::string& expected) {
  if (got == expected) return;
  std::fprintf(stderr, "%s snapshot:\n%s\nexpected:\n%s\n", what.c_str(), got.c_str(),
               expected.c_str());
  std::abort();
}

// Both rounds use the same collector object and the same expected text, because the files do not
// change in between: whatever the collector kept from the first round must lead to the same bytes
// in the second. With a null expected text only the shape is checked.
template <typename Collector>
void snapshotTwice(Collector& collector, const std::string& schema, const std::string& what,
                   const std::string* expected) {
  for (int round = 0; round < 2; ++round) {
    std::ostringstream out;
    collector.writeSnapshot(out);
    checkShape(out.str(), schema);
    if (expected) expectEqual(what, out.str(), *expected);
  }
}

// ---- the machine ----

struct Cpu {
  int number = 0;
  bool topology = true;
  // In this and the other machine structs an empty Text means that the file is not made. The
  // reference functions read these fields instead of the files, so a field must hold exactly what
  // is written to disk.
  Text online, coreId, cluster, maxFreq, capacity;
  // There is no type for the L3 cache because its type file is always written as "Unified".
  Text l2Level, l2Type, l2List, l3Level, l3List;
};

struct Disk {
  std::string name;
  // These stand for the presence of the "partition" file and of the "device" directory, not for
  // anything the files say.
  bool partition = false, device = true;
  Text dev, stat;
};

struct Interface {
  std::string name;
  Text operstate;
  bool device = false;
};

struct Sensor {
  // The chip's name is repeated in each of its sensors, so that a sensor can be judged without
  // looking up its chip.
  std::string hwmon, input;
  Text chip, label, reading;
};

struct Zone {
  std::string dir;    // directory name
  std::string under;  // control directory it sits in, or empty
  Text name, energy, range;
};

struct Gpu {
  // The address is the PCI address, or the card name for a platform device. It is unique per
  // machine and is the key by which NVIDIA samples, DRM clients and discovered GPUs are matched to
  // this entry.
  std::string card, address;
  bool platform = false;
  std::string renderNode;  // empty when the device has none
  Text compatible;         // the device-tree list of a platform device
  Text vendor, device, productName, driver;
  Text busy, vramUsed, vramTotal, gttUsed, gttTotal, hwmonHz, sclk, devfreqHz;
  Text intelAct, intelCur, runtimeStatus, control, connector;
};

// Besides plain numbers the list has a word, an empty line, a number between spaces and
// 4294967297, which is 2^32 + 1 and so shows how a value too wide for 32 bits is treated.
const char* const kNumbers[] = {"1", "0", "2", "10", "3", "x", "4294967297", "", " 7 "};
const char* const kLists[] = {"0-3", "0,2", "4-7", "", "0-15", "1"};

// Of twelve choices nine are fixed texts, one is no file, one is a multiple of 250 up to 255750
// and one is a free piece of the input. Only that last choice uses up a piece.
Text numberText(Selectors& s, Pieces& p) {
  const unsigned k = s.take(12);
  if (k < 9) return std::string(kNumbers[k]) + "\n";
  if (k == 9) return std::nullopt;
  if (k == 10) return std::to_string(s.take(256) * 1000 + s.take(4) * 250) + "\n";
  return p.take();
}

Text listText(Selectors& s, Pieces& p) {
  const unsigned k = s.take(8);
  if (k < 6) return std::string(kLists[k]) + "\n";
  if (k == 6) return std::nullopt;
  return p.take();
}

// A selector of 0 modulo 3 means no file, and then no piece is used up, so the next file gets it.
// With no selector bytes at all, each file made through here is missing.
Text optionalPiece(Selectors& s, Pieces& p) {
  return s.take(3) == 0 ? std::nullopt : Text(p.take());
}

// ---- references of the snapshots ----

std::string cacheList(const Cpu& cpu, const std::string& level) {
  // At most one unified cache per level is made, so listing order cannot matter.
  if (ref::firstLine(cpu.l2Level).value_or("") == level &&
      ref::firstLine(cpu.l2Type).value_or("") == "Unified")
    return ref::firstLine(cpu.l2List).value_or("");
  // An L2 cache of type "Data" falls through to this test as well. For level "2" it then fails,
  // because the L3 level file holds 3 or is missing, and the answer is the empty list.
  if (ref::firstLine(cpu.l3Level).value_or("") == level)
    return ref::firstLine(cpu.l3List).value_or("");
  // An empty list stands for "no such cache" and makes the caller go on to the next way of naming
  // the CPU's domain.
  return "";
}

// Builds the whole resources snapshot as text, in the order the records have to appear, from the
// same contents that were written to the files. An empty result means that this machine is beyond
// what the reference can state, and the caller then checks the shape only.
std::string expectedResources(const std::string& uptime, const Text& stat, const Text& meminfo,
                              const Text& loadavg, const Text& udev, const Text& netDev,
                              const Text& route, const std::vector<Cpu>& cpus,
                              const Text& performance, const Text& atom,
                              const std::vector<Text>& policies, const Text& cpuinfo,
                              const std::vector<Disk>& disks,
                              const std::vector<Interface>& interfaces) {
  std::string out = "schema\tactivity-resources\t1\nsample\t" + uptime + "\n";
  const std::int32_t speed = ref::memorySpeed(udev.value_or(""));
  if (speed > 0) out += "frequency\tmemory\t" + std::to_string(speed) + "\tMT/s\n";

  for (const std::string& line : ref::lines(stat.value_or(""))) {
    const std::vector<std::string> w = ref::words(line);
    // The CPU lines are the leading run of the file: "cpu" and "cpu12" belong to it, while
    // "cpufreq" or "intr" ends it, and a CPU line after that point is not counted.
    if (w.empty() || !ref::begins(w[0], "cpu") ||
        (w[0].size() > 3 && !ref::digitsOnly(w[0].substr(3))))
      break;
    // Index 0 stays unused so that a column has the index of its word. Missing columns and those
    // that are not numbers count as 0.
    std::uint64_t column[9] = {};
    // Guest times, in words 9 and 10, are left out because the kernel already counts them in the
    // user and nice columns.
    for (std::size_t k = 1; k <= 8 && k < w.size(); ++k)
      column[k] = ref::unsignedOf(w[k]).value_or(0);
    std::uint64_t total = 0;
    for (std::size_t k = 1; k <= 8; ++k) total += column[k];
    // Idle time is the idle and the I/O wait columns together. For "cpu0 1 2 3 4 5 6 7 8" the
    // total is 36 and the idle time 4 + 5 = 9.
    out += "cpu\t" + w[0] + "\t" + std::to_string(total) + "\t" +
           std::to_string(column[4] + column[5]) + "\n";
  }

  struct Topo {
    int number;
    std::int32_t core;
    std::string cluster, l3, domain;
    std::uint64_t maxKhz, capacity;
  };
  std::vector<Topo> topo;
  for (const Cpu& cpu : cpus) {
    if (!cpu.topology) continue;
    // A CPU without an "online" file counts as online, and so does one whose file holds anything
    // but "0".
    if (cpu.online && ref::firstLine(cpu.online).value_or("1") == "0") continue;
    Topo t;
    t.number = cpu.number;
    const std::optional<std::uint64_t> core = ref::unsignedFile(cpu.coreId);
    // The number is cut to its low 32 bits, so a core_id of 4294967297 gives core 1. Without a
    // readable number the CPU's own number serves as its core.
    t.core = core ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*core)) : cpu.number;
    t.cluster = ref::firstLine(cpu.cluster).value_or("");
    // A missing or empty cluster list puts the CPU in a cluster of its own, named by its number,
    // so the field is never empty.
    if (t.cluster.empty()) t.cluster = std::to_string(cpu.number);
    const std::string l2 = cacheList(cpu, "2");
    t.l3 = cacheList(cpu, "3");
    // The domain is the widest sharing that is known: the L3 list, else the L2 list, else the
    // cluster. Without an L3 list and with "0-3" for L2 the domain is "0-3".
    t.domain = !t.l3.empty() ? t.l3 : !l2.empty() ? l2 : t.cluster;
    t.maxKhz = ref::unsignedFile(cpu.maxFreq).value_or(0);
    t.capacity = ref::unsignedFile(cpu.capacity).value_or(0);
    topo.push_back(t);
  }
  // The CPUs come in the order the selectors drew them, while the records go by number. Sorting
  // has to happen before the classes are worked out, since classes[i] is later paired with
  // topo[i]. Numbers are unique, so the order is fully determined.
  std::sort(topo.begin(), topo.end(),
            [](const Topo& a, const Topo& b) { return a.number < b.number; });
  std::vector<ref::CoreInput> inputs;
  for (const Topo& t : topo) inputs.push_back({t.number, t.l3, t.maxKhz, t.capacity});
  const std::vector<std::string> classes = ref::coreClasses(
      inputs, ref::firstLine(performance).value_or(""), ref::firstLine(atom).value_or(""));
  for (std::size_t i = 0; i < topo.size(); ++i) {
    out += "cpu-topo\t" + std::to_string(topo[i].number) + "\t" + classes[i] + "\t" +
           ref::field(topo[i].domain) + "\t" + ref::field(topo[i].cluster) + "\t" +
           std::to_string(topo[i].core) + "\t" + std::to_string(topo[i].maxKhz) + "\n";
  }

  const auto table = ref::meminfo(meminfo.value_or(""));
  // This record is written even when there is no meminfo file. Its last figure joins the page
  // cache with the reclaimable slab memory.
  out += "memory\t" + std::to_string(ref::valueOf(table, "MemTotal")) + "\t" +
         std::to_string(ref::valueOf(table, "MemAvailable")) + "\t" +
         std::to_string(ref::valueOf(table, "SwapTotal")) + "\t" +
         std::to_string(ref::valueOf(table, "SwapFree")) + "\t" +
         std::to_string(ref::valueOf(table, "Cached") + ref::valueOf(table, "SReclaimable")) + "\n";

  if (std::optional<std::string> line = ref::firstLine(loadavg)) {
    const std::vector<std::string> w = ref::words(*line);
    // The fourth word holds running and total tasks around a slash: "0.10 0.20 0.30 2/345 999"
    // gives 2 and 345. With fewer words or no slash there is no tasks record.
    if (w.size() >= 4 && w[3].find('/') != std::string::npos) {
      const std::size_t slash = w[3].find('/');
      out += "tasks\t" + w[3].substr(0, slash) + "\t" + w[3].substr(slash + 1) + "\n";
    }
  }

  // A missing net/dev file gives no network records, even when interface directories exist.
  if (netDev) {
    const std::string defaultInterface = ref::defaultRouteInterface(route.value_or(""));
    std::vector<std::string> lines = ref::lines(*netDev);
    // The first two lines are the table's headings.
    for (std::size_t i = 2; i < lines.size(); ++i) {
      const std::optional<ref::NetDevLine> line = ref::netDevLine(lines[i]);
      if (!line) continue;
      // These defaults stay for a name that has a line in net/dev but no directory in class/net,
      // and the state also stays for an interface without an operstate file.
      std::string state = "unknown";
      bool device = false;
      for (const Interface& interface : interfaces) {
        if (interface.name != line->name) continue;
        if (std::optional<std::string> first = ref::firstLine(interface.operstate)) state = *first;
        device = interface.device;
      }
      // There is one record per line of net/dev, in file order, so a name listed twice gives two
      // records with the same state and flags.
      out += "network\t" + line->name + "\t" + line->received + "\t" + line->transmitted + "\t" +
             ref::sanitize(state) + "\t" + (line->name == defaultInterface ? "1" : "0") + "\t" +
             (device ? "1" : "0") + "\n";
    }
  }

  std::vector<Disk> kept;
  for (const Disk& disk : disks) {
    // Loop devices and RAM disks are dropped by their names alone, even when they have a device
    // directory.
    if (ref::begins(disk.name, "loop") || ref::begins(disk.name, "ram") ||
        ref::begins(disk.name, "zram"))
      continue;
    if (disk.partition || !disk.device) continue;
    kept.push_back(disk);
  }
  // Device names are unique in the list, so sorting by name leaves no ties and the order does not
  // depend on how the directory was listed.
  std::sort(kept.begin(), kept.end(), [](const Disk& a, const Disk& b) { return a.name < b.name; });
  for (const Disk& disk : kept) {
    const std::optional<std::string> line = ref::firstLine(disk.stat);
    if (!line) continue;
    const std::vector<std::string> w = ref::words(*line);
    // Word 2 is the sectors read and word 6 the sectors written, so seven words are needed. The
    // generated "1 2 3 4 5 6" has six and gives no record.
    if (w.size() <= 6) continue;
    out += "disk\t" + ref::field(ref::firstLine(disk.dev).value_or("")) + "\t" + disk.name + "\t" +
           w[2] + "\t" + w[6] + "\n";
  }

  double sum = 0;
  std::uint64_t count = 0;
  for (const Text& policy : policies) {
    // A policy whose text is not a number counts neither in the sum nor in the number of values,
    // so the mean covers the readable ones only.
    if (std::optional<std::uint64_t> khz = ref::unsignedFile(policy)) {
      sum += static_cast<double>(*khz) / 1000.0;
      ++count;
    }
  }
  // The "cpu MHz" lines are a fallback for when no policy gave a value; the two sources are never
  // mixed.
  if (count == 0) {
    for (const std::string& line : ref::lines(cpuinfo.value_or(""))) {
      if (!ref::begins(line, "cpu MHz") || line.find(':') == std::string::npos) continue;
      if (std::optional<double> mhz = ref::doubleOf(ref::trim(line.substr(line.find(':') + 1)))) {
        sum += *mhz;
        ++count;
      }
    }
  }
  if (count > 0) {
    const double mean = ref::roundHalfAway(sum / static_cast<double>(count));
    // The bound lies below the largest 64-bit integer, about 9.22e18, so the cast is defined.
    // Infinite and undefined means fail the comparison too and take the other branch.
    if (std::fabs(mean) < 9e18) {
      out += "frequency\tcpu\t" + std::to_string(static_cast<std::int64_t>(mean)) + "\tMHz\n";
    } else {
      out.clear();  // beyond what the reference states
    }
  }
  return out;
}

// At most one temperature is reported: the sensor with the lowest priority number and, among
// equals, the highest reading. Without a usable sensor the snapshot is just its two leading lines.
std::string expectedThermals(const std::string& uptime, const std::vector<Sensor>& sensors) {
  std::string out = "schema\tactivity-thermals\t1\nsample\t" + uptime + "\n";
  // This starts above the largest priority that is accepted, 99, so the first usable sensor wins
  // against it whatever its reading is.
  int bestPriority = 100;
  std::uint64_t bestReading = 0;
  const Sensor* best = nullptr;
  std::string bestChip, bestLabel;
  for (const Sensor& sensor : sensors) {
    const std::optional<std::uint64_t> reading = ref::unsignedFile(sensor.reading);
    // Readings are in thousandths of a degree. The generator's "0" and "150000" lie just outside
    // this range on either side, and "warm" is no number at all.
    if (!reading || *reading < 1 || *reading > 149999) continue;
    const std::string chip = ref::firstLine(sensor.chip).value_or("unknown");
    const std::string label = ref::firstLine(sensor.label).value_or(chip);
    const int priority = ref::sensorPriority(chip, label);
    if (priority > std::min(bestPriority, 99)) continue;
    // A better priority wins even with a lower reading: after priority 2 at 60000, priority 1 at
    // 40000 takes over, and from then on only priority 1 above 40000, or a better priority, can
    // replace it.
    if (!(priority < bestPriority || *reading > bestReading)) continue;
    best = &sensor;
    bestPriority = priority;
    bestReading = *reading;
    bestChip = chip;
    bestLabel = label;
  }
  if (best) {
    out += "temperature\t" + best->hwmon + "/" + best->input + "\t" + ref::sanitize(bestChip) +
           "\t" + ref::sanitize(bestLabel) + "\t" + std::to_string(bestReading) + "\n";
  }
  return out;
}

// Reduces the zones to one per package and writes those in the order of their directory names. The
// table holds pointers into the caller's vector, which must not change while they are in use.
std::string expectedPower(const std::string& uptime, const std::vector<Zone>& zones) {
  std::string out = "schema\tactivity-process-power\t1\nsample\t" + uptime + "\n";
  std::map<std::string, const Zone*> table;
  for (const Zone& zone : zones) {
    if (!ref::packageZoneDir(zone.dir)) continue;
    const std::optional<std::string> name = ref::firstLine(zone.name);
    if (!name) continue;
    // Zones that give the same key describe the same package. The name is lowered first, so
    // "Package-0" and "package-0" meet.
    const std::optional<std::string> key = ref::packageKey(zone.dir, ref::lower(*name));
    if (!key) continue;
    const bool mmio = zone.dir.find("-mmio:") != std::string::npos;
    auto stored = table.find(*key);
    if (stored == table.end()) {
      // The first zone of a package is stored as it comes. A later one must win under
      // ref::replacesZone, which is told for both zones whether they are memory-mapped and what
      // their directories are called.
      table[*key] = &zone;
    } else if (ref::replacesZone(stored->second->dir.find("-mmio:") != std::string::npos,
                                 stored->second->dir, mmio, zone.dir)) {
      stored->second = &zone;
    }
  }
  std::vector<const Zone*> kept;
  for (const auto& [key, zone] : table) kept.push_back(zone);
  // The table is ordered by package key, but the records go by directory name. Directory names are
  // unique, so there are no ties.
  std::sort(kept.begin(), kept.end(), [](const Zone* a, const Zone* b) { return a->dir < b->dir; });
  for (const Zone* zone : kept) {
    // A missing file and one without a number both give an empty field, so "none" as the range
    // ends the record with nothing after its last tab.
    auto counter = [](const Text& file) {
      const std::optional<std::uint64_t> value = ref::unsignedFile(file);
      return value ? std::to_string(*value) : std::string();
    };
    // The name can be read without a check because a zone without one did not get into the table.
    out += "package\t" + zone->dir + "\t" + ref::sanitize(ref::lower(*ref::firstLine(zone->name))) +
           "\t" + counter(zone->energy) + "\t" + counter(zone->range) + "\n";
  }
  return out;
}

// A fixture line describes one file system: four words are the figures of the root, and with more
// words the first is the mount point. So "4096 100 40 30" is for "/", and "/data 4096 100 40 30"
// is for "/data".
std::string expectedStorage(const std::string& uptime, const std::string& fixture) {
  struct Entry {
    std::string point;
    ref::Sizes sizes;
  };
  std::vector<Entry> entries;
  for (const std::string& line : ref::lines(fixture)) {
    const std::vector<std::string> w = ref::words(line);
    if (w.size() < 4) continue;
    const std::size_t first = w.size() == 4 ? 0 : 1;
    const std::optional<std::uint64_t> unit = ref::unsignedOf(w[first]);
    const std::uint64_t total = ref::unsignedOf(w[first + 1]).value_or(0);
    // A line without a usable unit, or with a total that is 0 or no number, gives no record. The
    // last two figures may be unreadable and then count as 0.
    if (!unit || *unit == 0 || total == 0) continue;
    entries.push_back({first == 0 ? "/" : w[0],
                       ref::sizes(*unit, total, ref::unsignedOf(w[first + 2]).value_or(0),
                                  ref::unsignedOf(w[first + 3]).value_or(0))});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // The root goes first and the rest by name. Two roots compare as equal, which a sort's
    // comparison must ensure, and the stable sort then keeps them in the order of the fixture.
    if (a.point == "/" || b.point == "/") return a.point == "/" && b.point != "/";
    return a.point < b.point;
  });
  std::string out = "schema\tactivity-storage\t1\nsample\t" + uptime + "\n";
  for (const Entry& entry : entries) {
    out += "storage\t" + ref::sanitize(entry.point) + "\t" + std::to_string(entry.sizes.total) +
           "\t" + std::to_string(entry.sizes.used) + "\t" + std::to_string(entry.sizes.available) +
           "\n";
  }
  return out;
}

// A reading that is negative or not finite is written as -1, the mark for no reading. A value
// within 0.0001 of a whole number is written without decimals, so 37 gives "37", and the 9e18
// bound keeps the cast in range.
std::string metric(double value) {
  if (!std::isfinite(value) || value < 0) return "-1";
  const double whole = ref::roundHalfAway(value);
  if (std::fabs(value - whole) < 0.0001 && whole < 9e18)
    return std::to_string(static_cast<std::int64_t>(whole));
  return ref::fixed2(value);
}

std::string rounded(double value) {
  const double whole = ref::roundHalfAway(value);
  // Minus zero compares equal to 0 but would be printed as "-0", so zero has a case of its own.
  if (whole == 0) return "0";
  // The largest double has 309 digits before the point, so it fits together with a sign.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.0f", whole);
  return buffer;
}

std::string normalizedId(const Text& file) {
  std::string id = ref::firstLine(file).value_or("");
  // Only the lowercase prefix is removed, and that before the text is lowered. "0x1002" becomes
  // "1002", while "0X10DE" becomes "0x10de", which matches none of the known vendors.
  if (ref::begins(id, "0x")) id.erase(0, 2);
  return ref::lower(id);
}

struct NvidiaSample {
  std::string busId, name;
  double busy = -1, clock = -1;
  std::uint64_t used = 0, total = 0;
};

// The tab-separated fields are bus address, name, load, memory used, memory total and clock. A
// line with fewer than six fields or an empty address is skipped, while a figure that cannot be
// read only loses its own value.
std::vector<NvidiaSample> nvidiaFixture(const std::string& text) {
  std::vector<NvidiaSample> samples;
  for (const std::string& line : ref::lines(text)) {
    const std::vector<std::string> f = ref::cut(line, '\t');
    if (f.size() < 6) continue;
    NvidiaSample sample;
    sample.busId = ref::lower(ref::trim(f[0]));
    // NVIDIA writes the PCI domain with eight digits and sysfs with four. Dropping the first four
    // turns "00000000:03:00.0" into "0000:03:00.0", the form the addresses of the made GPUs have.
    if (sample.busId.find(':') == 8 && sample.busId.size() > 11) sample.busId.erase(0, 4);
    if (sample.busId.empty()) continue;
    sample.name = ref::sanitize(f[1]);
    sample.busy = ref::doubleOf(f[2]).value_or(-1);
    sample.used = ref::unsignedOf(f[3]).value_or(0);
    sample.total = ref::unsignedOf(f[4]).value_or(0);
    sample.clock = ref::doubleOf(f[5]).value_or(-1);
    samples.push_back(sample);
  }
  return samples;
}

// The gpu records of each of two snapshots in one run, sorted (the DRM class
// is listed in directory order). A GPU whose runtime status says it is
// suspended has none of its driver's files read; the NVIDIA readings are
// merged while no NVIDIA GPU is known or one of them is awake, and a sample
// for a GPU that sleeps carries nothing but its address.
//
// A GPU that can power down (power management "auto", no display connected)
// is left alone once its clients' usage stood still over two snapshots, so
// from the third snapshot on, unless it is an NVIDIA GPU whose device node a
// process holds open; such a GPU also keeps the NVIDIA readings coming.
std::vector<std::multiset<std::string>> expectedGpuRecords(
    const std::vector<Gpu>& gpus, const std::string& pciIds, const std::string& fixture,
    bool nvidiaInUse, const std::string& fdinfo, const std::string& clientNode) {
  struct Record {
    std::string address, vendorId, vendor, driver, name, kind = "unknown";
    double busy = -1, frequency = -1;
    std::int64_t used = -1, total = -1;
    // Null for a GPU that is known only from the NVIDIA readings. Such a record has no files, so
    // it is neither asleep nor able to sleep.
    const Gpu* gpu = nullptr;
  };
  // The list outlives the rounds: a GPU added from the NVIDIA readings in one round is still there
  // in the next, as are names, vendors and drivers taken over from them.
  std::vector<Record> records;
  for (const Gpu& gpu : gpus) {
    if (gpu.platform && gpu.renderNode.empty()) continue;  // a display controller
    Record r;
    r.gpu = &gpu;
    r.address = gpu.address;
    r.vendorId = normalizedId(gpu.vendor);
    r.vendor = r.vendorId == "8086"   ? "Intel"
               : r.vendorId == "1002" ? "AMD"
               : r.vendorId == "10de" ? "NVIDIA"
                                      : "GPU";
    r.driver = gpu.driver ? *gpu.driver : "unknown";
    if (gpu.platform && r.vendor == "GPU") {  // the vendor file names no known vendor
      r.vendor = r.driver == "panfrost" || r.driver == "lima" ? "Arm"
                 : r.driver == "msm"                          ? "Qualcomm"
                 : r.driver == "v3d"                          ? "Broadcom"
                 : r.driver == "asahi"                        ? "Apple"
                 : r.driver == "etnaviv"                      ? "Vivante"
                                                              : "GPU";
    }
    // The name comes from the first source that has one: the product file, the PCI ID database,
    // the first entry of the device-tree list and last the vendor with "GPU" after it. A list that
    // begins with a zero byte has an empty first entry and falls through to the last.
    r.name = ref::firstLine(gpu.productName).value_or("");
    if (r.name.empty()) r.name = ref::pciIdsName(pciIds, r.vendorId, normalizedId(gpu.device));
    if (r.name.empty() && gpu.compatible)
      r.name = ref::sanitize(gpu.compatible->substr(0, gpu.compatible->find('\0')));
    if (r.name.empty()) r.name = r.vendor + " GPU";
    records.push_back(r);
  }
  auto asleep = [](const Record& r) {
    const std::string status = r.gpu ? ref::firstLine(r.gpu->runtimeStatus).value_or("") : "";
    return status == "suspended" || status == "suspending";
  };
  auto canSleep = [](const Record& r) {
    return r.gpu && ref::firstLine(r.gpu->control).value_or("") == "auto" &&
           ref::firstLine(r.gpu->connector).value_or("") != "connected";
  };
  // The driver counts as well as the vendor ID. Since merging a sample sets the driver to
  // "nvidia", a GPU of another vendor with a matching address is treated as an NVIDIA one in later
  // rounds.
  auto isNvidia = [](const Record& r) { return r.vendorId == "10de" || r.driver == "nvidia"; };
  std::vector<std::multiset<std::string>> rounds;
  for (int round = 0; round < 3; ++round) {
    // The readings start over in each round, so a GPU that is left alone shows -1 and "unknown"
    // instead of its last values. Its name, vendor and driver stay.
    for (Record& r : records) {
      r.busy = r.frequency = -1;
      r.used = r.total = -1;
      r.kind = "unknown";
      if (!r.gpu || asleep(r)) continue;
      // Rounds count from 0, so this first applies in the third snapshot, once two snapshots have
      // seen the client's unchanged usage.
      if (round >= 2 && canSleep(r) && !(isNvidia(r) && nvidiaInUse)) continue;
      const Gpu& gpu = *r.gpu;
      if (r.vendorId == "1002") {
        if (std::optional<std::string> busy = ref::firstLine(gpu.busy))
          r.busy = ref::doubleOf(*busy).value_or(-1);
        const auto vramUsed = ref::unsignedFile(gpu.vramUsed),
                   vramTotal = ref::unsignedFile(gpu.vramTotal);
        const auto gttUsed = ref::unsignedFile(gpu.gttUsed),
                   gttTotal = ref::unsignedFile(gpu.gttTotal);
        // Dedicated memory is preferred, and a total of 0 counts as having none. The use is capped
        // at the total and both at the largest signed 64-bit value, as the fields are signed with
        // -1 for unknown.
        if (vramUsed && vramTotal && *vramTotal != 0) {
          r.total = static_cast<std::int64_t>(std::min<std::uint64_t>(*vramTotal, INT64_MAX));
          r.used = static_cast<std::int64_t>(
              std::min<std::uint64_t>(std::min(*vramUsed, *vramTotal), INT64_MAX));
          r.kind = "vram";
        } else if (gttUsed && gttTotal && *gttTotal != 0) {
          // For shared memory only the use is reported; the total stays -1.
          r.used = static_cast<std::int64_t>(
              std::min<std::uint64_t>(std::min(*gttUsed, *gttTotal), INT64_MAX));
          r.kind = "shared";
        }
        if (const auto hz = ref::unsignedFile(gpu.hwmonHz)) {
          // Whole megahertz, rounded down: the generator's 10999999 Hz gives 10.
          r.frequency = static_cast<double>(*hz / 1000000);
        } else {
          for (const std::string& line : ref::lines(gpu.sclk.value_or(""))) {
            // The active clock level is the line with an asterisk. In "1: 1800Mhz *" the scan goes
            // back from "mhz" over digits and points and stops at the space, which leaves "1800"
            // and not the level's number.
            if (line.find('*') == std::string::npos) continue;
            const std::string l = ref::lower(line);
            const std::size_t mhz = l.find("mhz");
            if (mhz == std::string::npos) continue;
            std::size_t begin = mhz;
            while (begin > 0 &&
                   ((l[begin - 1] >= '0' && l[begin - 1] <= '9') || l[begin - 1] == '.'))
              --begin;
            r.frequency = ref::doubleOf(l.substr(begin, mhz - begin)).value_or(-1);
            break;
          }
        }
      } else if (r.vendorId == "8086") {
        const auto act = ref::unsignedFile(gpu.intelAct), cur = ref::unsignedFile(gpu.intelCur);
        // The actual frequency wins whenever its file holds a number, even 0. The requested one is
        // used only without it. Both are in MHz already.
        if (act) {
          r.frequency = static_cast<double>(*act);
        } else if (cur) {
          r.frequency = static_cast<double>(*cur);
        }
      }
      // The fallback for any vendor: the higher of the devfreq and hwmon clocks, each cut to whole
      // megahertz. One file is enough, with the other counting as 0; without either the frequency
      // stays -1.
      if (r.frequency < 0) {
        const auto devfreq = ref::unsignedFile(gpu.devfreqHz),
                   hwmon = ref::unsignedFile(gpu.hwmonHz);
        if (devfreq || hwmon)
          r.frequency = static_cast<double>(
              std::max(devfreq.value_or(0) / 1000000, hwmon.value_or(0) / 1000000));
      }
    }
    bool anyNvidia = false, needed = false;
    for (const Record& r : records) {
      if (!isNvidia(r)) continue;
      anyNvidia = true;
      needed = needed || (!asleep(r) && (!canSleep(r) || nvidiaInUse));
    }
    // Readings taken while no NVIDIA GPU was known add records of their own. Those have no files
    // and so cannot sleep, which keeps the readings needed in the following rounds.
    if (!anyNvidia || needed) {
      for (NvidiaSample sample : nvidiaFixture(fixture)) {
        Record* found = nullptr;
        for (Record& r : records) {
          if (r.address == sample.busId) {
            found = &r;
            break;
          }
        }
        // With the name and the total empty, the steps below leave the record's name and memory
        // alone and set load and clock to -1. Vendor and driver are still set.
        if (found && asleep(*found)) sample = NvidiaSample{sample.busId, "", -1, -1, 0, 0};
        if (!found) {
          Record r;
          r.address = sample.busId;
          r.vendorId = "10de";
          r.name = sample.name.empty() ? "NVIDIA GPU" : sample.name;
          records.push_back(r);
          // Adding to the vector can move its records, so the pointer is taken only after the new
          // one is in place.
          found = &records.back();
        }
        found->vendor = "NVIDIA";
        found->driver = "nvidia";
        if (!sample.name.empty()) found->name = sample.name;
        found->busy = sample.busy;
        found->frequency = sample.clock;
        // A sample without a memory total leaves whatever the GPU's own files gave.
        if (sample.total > 0) {
          found->total =
              static_cast<std::int64_t>(std::min<std::uint64_t>(sample.total, INT64_MAX));
          found->used = static_cast<std::int64_t>(
              std::min<std::uint64_t>(std::min(sample.used, sample.total), INT64_MAX));
          found->kind = "vram";
        }
      }
    }
    std::multiset<std::string> out;
    for (const Record& r : records) {
      out.insert("gpu\t" + ref::field(r.address) + "\t" + r.vendor + "\t" + ref::field(r.driver) +
                 "\t" + ref::sanitize(r.name) + "\t" + metric(r.busy) + "\t" +
                 std::to_string(r.used) + "\t" + std::to_string(r.total) + "\t" + r.kind + "\t" +
                 metric(r.frequency));
    }
    // The one DRM client, when it names a known GPU, or has no drm-pdev line
    // and opened a node of one.
    ref::Fdinfo client = ref::fdinfo(fdinfo);
    // A drm-pdev line takes precedence over the opened node. Only GPUs with files are considered
    // here, since the others have no node names to compare with.
    if (client.pciDevice.empty()) {
      for (const Record& r : records) {
        if (r.gpu && (clientNode == r.gpu->card || clientNode == r.gpu->renderNode))
          client.pciDevice = r.address;
      }
    }
    // Records added from the NVIDIA readings count as known too, so a client can become visible
    // through a GPU that has no DRM card.
    const bool known = std::any_of(records.begin(), records.end(),
                                   [&](const Record& r) { return r.address == client.pciDevice; });
    if (!client.clientId.empty() && !client.pciDevice.empty() && known) {
      for (const auto& [engine, row] : client.rows) {
        out.insert("engine\t" + ref::field(client.pciDevice) + "\t" + ref::field(client.clientId) +
                   "\t" + ref::field(engine) + "\t" + rounded(row.value) + "\t" +
                   rounded(row.totalCycles) + "\t" + rounded(row.capacity) + "\t" + row.kind);
      }
      // The regions are summed into two kinds, so at most two records result: a region with "vram"
      // or "local" in its name counts as vram and any other one as shared.
      std::map<std::string, double> memory;
      for (const auto& [region, bytes] : client.resident)
        memory[ref::contains(region, "vram") || ref::contains(region, "local") ? "vram"
                                                                               : "shared"] += bytes;
      for (const auto& [kind, bytes] : memory)
        out.insert("gpu-memory\t" + ref::field(client.pciDevice) + "\t" + kind + "\t" +
                   rounded(bytes));
    }
    rounds.push_back(out);
  }
  return rounds;
}

// The records of a gpus snapshot (past its schema and sample lines), sorted.
std::multiset<std::string> gpuRecordsOf(const std::string& snapshot) {
  // The snapshot ends with a line feed, so cutting it leaves an empty last piece that has to go.
  // The call needs a snapshot that passed checkShape, because the first two lines are skipped
  // without a check.
  std::vector<std::string> lines = ref::cut(snapshot, '\n');
  lines.pop_back();
  return std::multiset<std::string>(lines.begin() + 2, lines.end());
}

}  // namespace

// The wake policy as a kind that writes no gpus snapshot meets it: it
// gathers the client history itself; a GPU is asleep, on or may sleep as its
// power files say, only awake and on GPUs may be read, and each GPU's device
// path is answered by the rule of its GPU.
void checkWakePolicy(const std::vector<Gpu>& gpus, const SourcePaths& paths,
                     const std::string& pciIdsPath) {
  // Discovery and client tracking are made anew here, apart from those of the GpuCollector, so the
  // policy starts without any history.
  const GpuDiscovery found = discoverDrmGpus(paths.sysRoot, paths.procRoot, pciIdsPath);
  DrmClientTracker clients(paths.procRoot, 1);
  GpuWakePolicy policy(paths.sysRoot);
  for (int round = 0; round < 3; ++round) {
    policy.decide(found.gpus, found.nvidiaDriverGpus, true, clients);
    for (std::size_t i = 0; i < found.gpus.size(); ++i) {
      const Gpu* gpu = nullptr;
      for (const Gpu& made : gpus) {
        // Addresses are unique among the made GPUs, so at most one matches. A discovered GPU that
        // matches none fails the check below.
        if (made.address == found.gpus[i].pciAddress) gpu = &made;
      }
      FUZZ_CHECK(gpu != nullptr);
      const std::string status = ref::firstLine(gpu->runtimeStatus).value_or("");
      const bool canSleep = ref::firstLine(gpu->control).value_or("") == "auto" &&
                            ref::firstLine(gpu->connector).value_or("") != "connected";
      const GpuWake state = policy.state(i);
      FUZZ_CHECK((state == GpuWake::Asleep) == (status == "suspended" || status == "suspending"));
      // For a GPU that is not asleep, "on" must hold exactly when it cannot power down, either
      // because its control file is not "auto" or because a display is connected.
      FUZZ_CHECK(state == GpuWake::Asleep || (state == GpuWake::On) == !canSleep);
      FUZZ_CHECK(round > 0 || state != GpuWake::Idle);  // no history yet
      FUZZ_CHECK(policy.mayRead(i) == (state == GpuWake::Awake || state == GpuWake::On));
      FUZZ_CHECK(policy.mayReadDevice(found.gpus[i].devicePath) == policy.mayRead(i));
    }
    // A path that belongs to no GPU is never held back.
    FUZZ_CHECK(policy.mayReadDevice(paths.procRoot));
    // The history is gathered after the decision and its checks, so the first round decides with
    // none and each later one with what the rounds before it saw.
    policy.gatherClientHistory(found.gpus, clients);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The selectors are a copy of piece 0, so ref::cut has to give at least one piece even for an
  // empty input.
  Pieces p{ref::cut(fuzz::asText(data, size), '\0')};
  Selectors s{p.all[0]};
  // Clears the files of the previous input; without this a file that this machine lacks could
  // still be there from the last one.
  fuzz::clearScratch();
  const fs::path base = fuzz::scratchDir();
  std::error_code ignored;

  const fs::path proc = base / "proc";
  // The order of these calls, and of all the later ones, is the input format: moving one changes
  // the machine that a stored input describes.
  const Text uptimeFile = optionalPiece(s, p), stat = optionalPiece(s, p),
             meminfo = optionalPiece(s, p);
  const Text loadavg = optionalPiece(s, p), cpuinfo = optionalPiece(s, p),
             udev = optionalPiece(s, p);
  const Text route = optionalPiece(s, p);
  fs::create_directories(proc);
  writeIf(proc / "uptime", uptimeFile);
  writeIf(proc / "stat", stat);
  writeIf(proc / "meminfo", meminfo);
  writeIf(proc / "loadavg", loadavg);
  writeIf(proc / "cpuinfo", cpuinfo);
  writeIf(proc / "net/route", route);
  writeIf(base / "udev", udev);
  // The uptime is part of the second line of each snapshot, so it is worked out once and handed to
  // all the references.
  const std::string uptime = ref::uptime(uptimeFile);

  // CPUs, each with its own number.
  const fs::path sys = base / "sys";
  const fs::path cpuRoot = sys / "devices/system/cpu";
  fs::create_directories(cpuRoot);
  std::vector<Cpu> cpus;
  // The list has 22 entries, matching the range of the selector below. 4095 and 4096 stand on
  // either side of the highest CPU number that is accepted.
  const int numbers[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,    10,
                         11, 12, 13, 14, 15, 16, 31, 63, 64, 4095, 4096};
  std::set<int> used;
  const unsigned cpuCount = s.take(9);
  for (unsigned i = 0; i < cpuCount; ++i) {
    Cpu cpu;
    cpu.number = numbers[s.take(22)];
    // A number drawn twice is dropped before anything else is read for it, since both would write
    // to the same directory.
    if (!used.insert(cpu.number).second) continue;
    cpu.topology = s.take(8) != 0;
    const unsigned online = s.take(4);
    cpu.online = online == 0   ? Text()
                 : online == 1 ? Text("0\n")
                 : online == 2 ? Text("1\n")
                               : Text(p.take());
    cpu.coreId = numberText(s, p);
    cpu.cluster = listText(s, p);
    cpu.maxFreq = numberText(s, p);
    cpu.capacity = numberText(s, p);
    cpu.l2Level = s.take(4) == 0 ? Text(" 2 \n") : Text("2\n");
    cpu.l2Type = s.take(3) == 0 ? Text("Data\n") : Text("Unified\n");
    cpu.l2List = listText(s, p);
    cpu.l3Level = s.take(4) == 0 ? Text() : Text("3\n");
    cpu.l3List = listText(s, p);
    const fs::path dir = cpuRoot / ("cpu" + std::to_string(cpu.number));
    // With a topology directory in place, its number is the only thing that can keep this CPU out
    // of the snapshot.
    if (cpu.number == 4096) cpu.topology = true;  // left out by its number
    fs::create_directories(dir);
    if (cpu.topology) {
      fs::create_directories(dir / "topology");
    } else if (s.take(2)) {
      // A plain file where the directory should be has to count as no topology, just like a
      // missing one.
      writeFile(dir / "topology", "not a directory\n");
    }
    writeIf(dir / "online", cpu.online);
    if (cpu.topology) {
      writeIf(dir / "topology/core_id", cpu.coreId);
      writeIf(dir / "topology/cluster_cpus_list", cpu.cluster);
    }
    writeIf(dir / "cpufreq/cpuinfo_max_freq", cpu.maxFreq);
    writeIf(dir / "cpu_capacity", cpu.capacity);
    // The first-level cache is the same for each CPU and must never decide its domain, as its
    // level is neither 2 nor 3.
    writeFile(dir / "cache/index0/level", "1\n");
    writeFile(dir / "cache/index0/type", "Data\n");
    writeFile(dir / "cache/index0/shared_cpu_list", "0\n");
    writeIf(dir / "cache/index2/level", cpu.l2Level);
    writeIf(dir / "cache/index2/type", cpu.l2Type);
    writeIf(dir / "cache/index2/shared_cpu_list", cpu.l2List);
    writeIf(dir / "cache/index3/level", cpu.l3Level);
    writeFile(dir / "cache/index3/type", "Unified\n");
    writeIf(dir / "cache/index3/shared_cpu_list", cpu.l3List);
    // CPU 4096 exists on disk but is kept from the reference, so a record for it makes the
    // comparison fail.
    if (cpu.number != 4096) cpus.push_back(cpu);
  }
  // Two directories whose names begin with "cpu" but that are no CPUs; neither may lead to a
  // record.
  fs::create_directories(cpuRoot / "cpufreq");
  fs::create_directories(cpuRoot / "cpuidle");
  const Text performance = s.take(3) ? Text() : listText(s, p);
  const Text atom = s.take(3) ? Text() : listText(s, p);
  writeIf(sys / "devices/cpu_core/cpus", performance);
  writeIf(sys / "devices/cpu_atom/cpus", atom);

  // cpufreq policies; their values in kHz are whole halves of a MHz, so the
  // mean does not depend on the order they are added in.
  std::vector<Text> policies;
  const unsigned policyCount = s.take(4);
  for (unsigned i = 0; i < policyCount; ++i) {
    const unsigned kind = s.take(6);
    const fs::path dir = cpuRoot / "cpufreq" / ("policy" + std::to_string(i));
    if (kind == 0) {
      fs::create_directories(dir);  // no scaling_cur_freq: not a policy file
      continue;
    }
    const Text value = kind == 1 ? Text("\n")
                       : kind == 2
                           ? Text("fast\n")
                           : Text(std::to_string(s.take(256) * 4000 + s.take(4) * 500) + "\n");
    writeIf(dir / "scaling_cur_freq", value);
    // Unreadable values are kept in the list too. If all of them are unreadable, the reference
    // turns to cpuinfo, as it does when there are no policies.
    policies.push_back(value);
  }
  // The name has no number after "policy", and its value is not given to the reference, so
  // counting it would shift the mean.
  writeFile(cpuRoot / "cpufreq/policyX/scaling_cur_freq", "1000\n");

  // Block devices.
  const char* const kDisks[] = {"sda",  "sdb",   "nvme0n1", "sda1", "loop0",
                                "ram0", "zram0", "dm-0",    "sdaa", "vdb"};
  std::vector<Disk> disks;
  std::set<std::string> diskNames;
  const unsigned diskCount = s.take(6);
  for (unsigned i = 0; i < diskCount; ++i) {
    Disk disk;
    const unsigned k = s.take(11);
    disk.name = k < 10 ? kDisks[k] : entryName(p.take(), "sdz");
    if (!diskNames.insert(disk.name).second) continue;
    // "sda1" is always a partition and "dm-0" never has a device directory, as on a real system;
    // the other names get either trait by chance.
    disk.partition = disk.name == "sda1" || s.take(8) == 0;
    disk.device = disk.name != "dm-0" && s.take(8) != 0;
    disk.dev =
        s.take(4) == 0 ? Text() : Text(std::to_string(8 + i) + ":" + std::to_string(i * 16) + "\n");
    const unsigned st = s.take(4);
    disk.stat = st == 0   ? Text()
                : st == 1 ? Text(p.take())
                : st == 2 ? Text("1 2 3 4 5 6\n")
                          : Text("  100 2 " + std::to_string(i * 1000) + " 4 50 6 " +
                                 std::to_string(i * 77) + " 8 0 10 11\n");
    const fs::path dir = sys / "class/block" / disk.name;
    fs::create_directories(dir);
    if (disk.partition) writeFile(dir / "partition", "1\n");
    if (disk.device) writeFile(dir / "device/uevent", "MAJOR=8\n");
    writeIf(dir / "dev", disk.dev);
    writeIf(dir / "stat", disk.stat);
    // Devices that must be left out are recorded as well; it is the reference that filters them by
    // its own rules.
    disks.push_back(disk);
  }

  // Network interfaces: net/dev lines for known names and from the input.
  const char* const kInterfaces[] = {"eth0", "wlan0", "lo", "br0", "enp3s0"};
  std::vector<Interface> interfaces;
  std::set<std::string> interfaceNames;
  std::string netDev = "Inter-|   Receive\n face |bytes\n";
  const unsigned interfaceCount = s.take(5);
  for (unsigned i = 0; i < interfaceCount; ++i) {
    Interface interface;
    interface.name = kInterfaces[s.take(5)];
    interface.operstate = s.take(3) == 0 ? Text() : s.take(2) ? Text("up\n") : Text(p.take());
    interface.device = s.take(2) != 0;
    // A name drawn again keeps the directory and state of its first draw, but its line is still
    // added to net/dev below, so that the file can list an interface twice.
    if (interfaceNames.insert(interface.name).second) {
      const fs::path dir = sys / "class/net" / interface.name;
      fs::create_directories(dir);
      writeIf(dir / "operstate", interface.operstate);
      if (interface.device) writeFile(dir / "device/uevent", "INTERFACE=x\n");
      interfaces.push_back(interface);
    }
    // Eight receive columns come first, so the first and the ninth number are the bytes received
    // and sent: 1234 and 99 for the second interface drawn.
    netDev += "  " + interface.name + ": " + std::to_string(i * 1234) + " 1 2 3 4 5 6 7 " +
              std::to_string(i * 99) + " 9 10 11 12 13 14 15\n";
  }
  const Text extraNetDev = optionalPiece(s, p);
  // The extra lines are taken from the input even when the file is then left out, so this choice
  // does not shift the pieces that follow.
  const Text netDevFile = s.take(8) == 0 ? Text() : Text(netDev + extraNetDev.value_or(""));
  writeIf(proc / "net/dev", netDevFile);

  // hwmon chips, each reading different, so listing order cannot decide.
  const char* const kChips[] = {"coretemp", "k10temp", "nvme", "acpitz", "CoreTemp"};
  const char* const kLabels[] = {"Package id 0", "Core 0", "Tctl", "CPU Temp", "edge", "package"};
  std::vector<Sensor> sensors;
  const unsigned chipCount = s.take(4);
  // Added to each generated reading to make it unique. There are at most 3 chips with 3 inputs, so
  // it reaches 9 at most, well below the step of 500 between the random parts.
  unsigned serial = 0;
  for (unsigned c = 0; c < chipCount; ++c) {
    const std::string hwmon = "hwmon" + std::to_string(c);
    const unsigned chipKind = s.take(7);
    const Text chip = chipKind < 5    ? Text(std::string(kChips[chipKind]) + "\n")
                      : chipKind == 5 ? Text()
                                      : Text(p.take());
    writeIf(sys / "class/hwmon" / hwmon / "name", chip);
    const unsigned inputs = s.take(4);
    for (unsigned i = 1; i <= inputs; ++i) {
      Sensor sensor;
      sensor.hwmon = hwmon;
      sensor.input = "temp" + std::to_string(i);
      sensor.chip = chip;
      const unsigned labelKind = s.take(8);
      sensor.label = labelKind < 6    ? Text(std::string(kLabels[labelKind]) + "\n")
                     : labelKind == 6 ? Text()
                                      : Text(p.take());
      const unsigned readingKind = s.take(6);
      ++serial;
      sensor.reading = readingKind == 0   ? Text("0\n")
                       : readingKind == 1 ? Text("150000\n")
                       : readingKind == 2
                           ? Text("warm\n")
                           : Text(std::to_string(20000 + s.take(200) * 500 + serial) + "\n");
      writeIf(sys / "class/hwmon" / hwmon / (sensor.input + "_input"), sensor.reading);
      writeIf(sys / "class/hwmon" / hwmon / (sensor.input + "_label"), sensor.label);
      sensors.push_back(sensor);
    }
  }
  fs::create_directories(sys / "class/hwmon/other");

  // Power zones: a package can appear through the regular and the
  // memory-mapped interface and inside a control directory.
  const char* const kZoneDirs[] = {
      "intel-rapl:0", "intel-rapl-mmio:0", "intel-rapl:1",  "intel-rapl:a", "intel-rapl:0:0",
      "intel-rapl:b", "intel-rapl-mmio:1", "intel-rapl:10", "intel-rapl:A", "intel-rapl"};
  const char* const kZoneNames[] = {"package-0", "package-1", "Package-0", "package",
                                    "core",      "psys",      "PACKAGE-10"};
  std::vector<Zone> zones;
  std::set<std::string> zoneDirs;
  const unsigned zoneCount = s.take(7);
  for (unsigned i = 0; i < zoneCount; ++i) {
    Zone zone;
    const unsigned k = s.take(11);
    zone.dir = k < 10 ? kZoneDirs[k] : "rapl-" + entryName(p.take(), "zone:9");
    if (!zoneDirs.insert(zone.dir).second) continue;
    // With an empty parent the path below leads straight into class/powercap.
    zone.under = s.take(3) == 0 ? "intel-rapl-control" : "";
    const unsigned n = s.take(9);
    zone.name = n < 7 ? Text(std::string(kZoneNames[n]) + "\n") : n == 7 ? Text() : Text(p.take());
    zone.energy = s.take(4) == 0 ? Text() : Text(std::to_string(i * 1000003) + "\n");
    zone.range = s.take(4) == 0 ? Text("none\n") : Text("262143328850\n");
    const fs::path dir = sys / "class/powercap" / zone.under / zone.dir;
    fs::create_directories(dir);
    writeIf(dir / "name", zone.name);
    writeIf(dir / "energy_uj", zone.energy);
    writeIf(dir / "max_energy_range_uj", zone.range);
    zones.push_back(zone);
  }
  if (!zones.empty() && s.take(2)) {
    // The same zone directory reached a second way.
    fs::create_directories(sys / "class/powercap/links");
    // The target is relative to the links directory, so ".." leads back to class/powercap. The
    // reference lists the zone once, so finding it by both ways must not give two records.
    fs::create_directory_symlink(fs::path("..") / zones[0].under / zones[0].dir,
                                 sys / "class/powercap/links" / zones[0].dir, ignored);
  }

  // GPUs of every vendor, each on its own PCI or platform device.
  const char* const kVendors[] = {"0x1002\n", "0x8086\n", "0x10de\n",
                                  "0x1af4\n", "1002",     "0X10DE\n"};
  std::string pciIds =
      "# the target's own database\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
      "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n\t\t1002 0e3a  Subsystem\n"
      "8086  Intel Corporation\n\t56a0  DG2 [Arc A770]\n10de  NVIDIA Corporation\n"
      "\t2684  AD102 [GeForce RTX 4090]\n";
  // The fixed part ends with a line feed, so the piece starts on a line of its own and can add
  // vendors and devices or repeat those above. The reference searches this same text.
  pciIds += p.take();
  writeFile(base / "pci.ids", pciIds);
  const char* const kDevices[] = {"0x73bf\n", "0x56a0\n", "0x2684\n", "0x1234\n"};
  std::vector<Gpu> gpus;
  const unsigned gpuCount = s.take(5);
  fs::create_directories(sys / "class/drm");
  for (unsigned i = 0; i < gpuCount; ++i) {
    Gpu gpu;
    gpu.card = "card" + std::to_string(i);
    const bool platform = s.take(6) == 0;
    // The first GPU gets "0000:03:00.0" and the last possible one "0000:06:00.0", so an NVIDIA
    // fixture or a drm-pdev line from the input can name them.
    gpu.address = platform ? gpu.card : "0000:0" + std::to_string(i + 3) + ":00.0";
    const std::string deviceDir =
        (platform ? "platform/gpu" : "pci0000:00/") + (platform ? std::to_string(i) : gpu.address);
    const unsigned vendor = s.take(7);
    gpu.vendor = vendor < 6 ? Text(kVendors[vendor]) : Text();
    gpu.device = Text(kDevices[s.take(4)]);
    gpu.productName = s.take(3) == 0 ? Text(p.take()) : Text();
    gpu.driver = s.take(4) == 0 ? Text()
                                : Text(vendor == 0   ? "amdgpu"
                                       : vendor == 1 ? "i915"
                                                     : "drv" + std::to_string(i));
    // A platform device: the driver of a GPU of the system-on-chip or of a
    // display controller, a device-tree name, and a render node or none.
    gpu.platform = platform;
    // Numbers start at 129 because renderD128 is kept as a node without a device, which belongs to
    // no GPU.
    gpu.renderNode = "renderD" + std::to_string(129 + i);
    if (platform) {
      const char* const kPlatformDrivers[] = {"panfrost", "msm",  "v3d",         "asahi",
                                              "etnaviv",  "lima", "rockchip-drm"};
      if (gpu.driver) gpu.driver = kPlatformDrivers[s.take(7)];
      const unsigned compatible = s.take(4);
      // The texts contain zero bytes, so their lengths are given explicitly: "arm,mali-bifrost"
      // and "arm,mali" with a zero byte after each make 16 + 1 + 8 + 1 = 26. The last two choices
      // begin with a zero byte or can do so, which gives an empty first name.
      gpu.compatible = compatible == 0   ? Text()
                       : compatible == 1 ? Text(std::string("arm,mali-bifrost\0arm,mali\0", 26))
                       : compatible == 2 ? Text(p.take() + std::string("\0x\0", 3))
                                         : Text(std::string("\0qcom,adreno\0", 13));
      if (s.take(3) == 0) gpu.renderNode.clear();
    }
    gpu.busy = s.take(3) == 0 ? Text() : Text(s.take(2) ? "37\n" : "busy\n");
    gpu.vramUsed = numberText(s, p);
    gpu.vramTotal = numberText(s, p);
    gpu.gttUsed = numberText(s, p);
    gpu.gttTotal = numberText(s, p);
    gpu.hwmonHz =
        s.take(3) == 0 ? Text(std::to_string(s.take(256) * 10000000 + 999999) + "\n") : Text();
    gpu.sclk = s.take(2) == 0 ? Text(p.take()) : Text("0: 500Mhz\n1: 1800Mhz *\n");
    gpu.devfreqHz = s.take(3) == 0 ? Text(std::to_string(s.take(256) * 1000000) + "\n") : Text();
    // The actual frequency stays below 200 and the requested one is at least 300, so taking the
    // wrong file shows in the record.
    gpu.intelAct = s.take(3) == 0 ? Text(std::to_string(s.take(200)) + "\n") : Text();
    gpu.intelCur = s.take(3) == 0 ? Text(std::to_string(s.take(200) + 300) + "\n") : Text();
    const char* const kStatus[] = {"suspended\n", " suspending \n", "active\n", "resuming\n"};
    const unsigned status = s.take(6);
    gpu.runtimeStatus = status < 4 ? Text(kStatus[status]) : Text();
    const fs::path device = sys / "devices" / deviceDir;
    const fs::path card = device / "drm" / gpu.card;
    fs::create_directories(card);
    writeIf(device / "vendor", gpu.vendor);
    writeIf(device / "device", gpu.device);
    writeIf(device / "product_name", gpu.productName);
    if (gpu.driver) {
      const fs::path drivers = sys / (platform ? "bus/platform/drivers" : "bus/pci/drivers");
      fs::create_directories(drivers / *gpu.driver);
      // The driver's name is the name of the directory this link leads to; a GPU without the link
      // has the driver "unknown".
      fs::create_directory_symlink(drivers / *gpu.driver, device / "driver", ignored);
    }
    if (gpu.compatible) {
      const fs::path node = sys / "firmware/devicetree/base" / ("gpu@" + std::to_string(i));
      writeFile(node / "compatible", *gpu.compatible);
      fs::create_directory_symlink(node, device / "of_node", ignored);
    }
    writeIf(device / "gpu_busy_percent", gpu.busy);
    writeIf(device / "mem_info_vram_used", gpu.vramUsed);
    writeIf(device / "mem_info_vram_total", gpu.vramTotal);
    writeIf(device / "mem_info_gtt_used", gpu.gttUsed);
    writeIf(device / "mem_info_gtt_total", gpu.gttTotal);
    writeIf(device / "hwmon/hwmon3/freq1_input", gpu.hwmonHz);
    writeIf(device / "pp_dpm_sclk", gpu.sclk);
    writeIf(device / "devfreq/gpu.0/cur_freq", gpu.devfreqHz);
    writeIf(card / "gt_act_freq_mhz", gpu.intelAct);
    writeIf(card / "gt_cur_freq_mhz", gpu.intelCur);
    writeIf(device / "power/runtime_status", gpu.runtimeStatus);
    const unsigned control = s.take(4);
    gpu.control = control == 0 ? Text("auto\n") : control == 1 ? Text("on\n") : Text();
    writeIf(device / "power/control", gpu.control);
    const unsigned connector = s.take(3);
    gpu.connector = connector == 0   ? Text("connected\n")
                    : connector == 1 ? Text("disconnected\n")
                                     : Text();
    writeIf(card / (gpu.card + "-DP-1") / "status", gpu.connector);
    // Links in class/drm are relative, as in sysfs. fs::relative is given the directory that holds
    // the link, because that is where the target is resolved from.
    fs::create_directory_symlink(fs::relative(card, sys / "class/drm"),
                                 sys / "class/drm" / gpu.card, ignored);
    fs::create_directory_symlink(fs::relative(device, card), card / "device", ignored);
    if (!gpu.renderNode.empty()) {
      const fs::path render = device / "drm" / gpu.renderNode;
      fs::create_directories(render);
      fs::create_directory_symlink(fs::relative(render, sys / "class/drm"),
                                   sys / "class/drm" / gpu.renderNode, ignored);
      fs::create_directory_symlink(fs::relative(device, render), render / "device", ignored);
    }
    // A connector's entry also begins with "card", but it is no GPU and must not give a record.
    fs::create_directories(sys / "class/drm" / (gpu.card + "-DP-1"));
    gpus.push_back(gpu);
  }
  fs::create_directories(sys / "class/drm/renderD128");

  // A process and a DRM client.
  if (s.take(8) == 0) {
    fs::create_directories(proc / "7/stat");  // read fails: no record
    // The piece is used up here too, so the status, fdinfo and later pieces keep their places
    // whichever branch is taken.
    p.take();
  } else {
    writeFile(proc / "7/stat", p.take());
  }
  writeFile(proc / "7/status", p.take());
  fs::create_directories(proc / "7/fd");
  // Only choice 0, an open /dev/nvidia0, counts as using the GPU. The control node of choice 1
  // does not, and choice 2 opens neither.
  const unsigned nvidiaNode = s.take(3);
  if (nvidiaNode != 2)
    fs::create_symlink(nvidiaNode == 0 ? "/dev/nvidia0" : "/dev/nvidiactl", proc / "7/fd/4",
                       ignored);
  const std::string fdinfo = p.take();
  // This belongs to descriptor 3, whose link is made further down, once the names of the GPUs'
  // nodes are settled.
  writeFile(proc / "7/fdinfo/3", fdinfo);
  writeFile(base / "passwd", p.take());

  // Both pieces are taken whether or not a mount table is used, so that choice does not move the
  // pieces after them.
  const std::string statfs = p.take();
  const std::string nvidia = p.take();
  writeFile(base / "nvidia", nvidia);

  // Storage from the statfs fixture, or from a mount table over directories
  // of two file systems (this one and the shared memory one) and the root
  // path, with shared device names.
  const bool mountTable = s.take(2) == 0;
  std::vector<ref::Mount> mounts;
  std::string rootPath = base.string();
  if (mountTable) {
    fs::create_directories(base / "m");
    fs::create_directory_symlink("/dev/shm", base / "shm", ignored);
    // The root path is a directory of this file system, one reached through a link into shared
    // memory, or one that does not exist.
    const std::string roots[] = {(base / "m").string(), (base / "shm").string(),
                                 (base / "none").string()};
    rootPath = roots[s.take(3)];
    const char* const kMountDevices[] = {"/dev/sda1", "/dev/sda2", "tmpfs", "none"};
    const char* const kMountTypes[] = {"ext4", "xfs", "vfat", "tmpfs", "overlay"};
    const char* const kMountOptions[] = {"rw,relatime", "rw,bind", "nobind"};
    std::string table;
    const unsigned count = s.take(6);
    for (unsigned i = 0; i < count; ++i) {
      ref::Mount mount;
      mount.device = kMountDevices[s.take(4)];
      const unsigned point = s.take(6);
      if (point == 0) {
        mount.point = "/";
      } else if (point == 1) {
        mount.point = (base / "shm").string();
      } else if (point == 2) {
        mount.point = "/boot";
      } else {
        mount.point = (base / "m" / entryName(p.take(), "data")).string();
        fs::create_directories(mount.point, ignored);
      }
      mount.type = kMountTypes[s.take(5)];
      mount.options = kMountOptions[s.take(3)];
      // Device and mount point are escaped because fields are split at spaces and the point's name
      // comes from the input. The types and options are fixed words without spaces.
      table += ref::escaped(mount.device) + " " + ref::escaped(mount.point) + " " + mount.type +
               " " + mount.options + " 0 0\n";
      mounts.push_back(mount);
    }
    writeFile(proc / "mounts", table);
  } else {
    writeFile(base / "statfs", statfs);
  }

  // The node the DRM client opened: one of no GPU, or a card or render node
  // of one (a client without a drm-pdev line is known by it).
  std::string clientNode = "renderD128";
  if (const unsigned node = s.take(9); node > 0 && !gpus.empty()) {
    // Two numbers in a row stand for one GPU, the odd one for its card and the even one for its
    // render node: with two GPUs, 4 gives (4 - 1) / 2 = 1, the second GPU's render node. A GPU
    // without a render node gives renderD99, which belongs to none.
    const Gpu& gpu = gpus[(node - 1) / 2 % gpus.size()];
    clientNode = node % 2 ? gpu.card : gpu.renderNode.empty() ? "renderD99" : gpu.renderNode;
  }
  fs::create_symlink("/dev/dri/" + clientNode, proc / "7/fd/3", ignored);

  SourcePaths paths;
  paths.procRoot = proc.string();
  paths.sysRoot = sys.string();
  paths.passwdPath = (base / "passwd").string();
  paths.rootPath = rootPath;
  paths.udevDataPath = (base / "udev").string();
  // Set only without a mount table; otherwise the storage sizes come from the mounted file systems
  // themselves.
  if (!mountTable) paths.statfsFixturePath = (base / "statfs").string();
  paths.nvidiaFixturePath = (base / "nvidia").string();

  const std::string resourcesExpected =
      expectedResources(uptime, stat, meminfo, loadavg, udev, netDevFile, route, cpus, performance,
                        atom, policies, cpuinfo, disks, interfaces);
  ResourcesCollector resources(paths);
  // An empty reference is passed as null, so that the snapshot is checked for its shape instead of
  // being compared with nothing.
  snapshotTwice(resources, "activity-resources", "resources",
                resourcesExpected.empty() ? nullptr : &resourcesExpected);
  ProcessCollector processes(paths, 100, 4);
  // There is no reference for process records here, so only their shape is checked.
  snapshotTwice(processes, "activity-processes", "processes", nullptr);
  const std::string thermalsExpected = expectedThermals(uptime, sensors);
  ThermalCollector thermals(paths);
  snapshotTwice(thermals, "activity-thermals", "thermals", &thermalsExpected);
  StorageCollector storage(paths);
  if (mountTable) {
    for (int round = 0; round < 2; ++round) {
      std::ostringstream out;
      storage.writeSnapshot(out);
      checkShape(out.str(), "activity-storage");
      std::map<std::string, std::optional<ref::Measured>> measured;
      // These are sizes of live file systems, which can change while the target runs. So they are
      // measured again in each round right after the snapshot, and ref::sameStorageSnapshot
      // decides whether the two agree, not plain equality.
      measured[rootPath] = ref::measure(rootPath);
      for (const ref::Mount& mount : mounts) measured[mount.point] = ref::measure(mount.point);
      const std::string expected = ref::expectedMountSnapshot(uptime, rootPath, mounts, measured);
      if (!ref::sameStorageSnapshot(out.str(), expected))
        expectEqual("storage", out.str(), expected);
    }
  } else {
    const std::string storageExpected = expectedStorage(uptime, statfs);
    snapshotTwice(storage, "activity-storage", "storage", &storageExpected);
  }
  const std::string powerExpected = expectedPower(uptime, zones);
  PowerCollector power(paths);
  snapshotTwice(power, "activity-process-power", "power", &powerExpected);

  // One collector has to write all three snapshots, since leaving an idle GPU alone depends on the
  // client history it gathered in the first two.
  GpuCollector gpuCollector(paths, 1, (base / "pci.ids").string());
  const std::vector<std::multiset<std::string>> gpuExpected =
      expectedGpuRecords(gpus, pciIds, nvidia, nvidiaNode == 0, fdinfo, clientNode);
  for (int round = 0; round < 3; ++round) {
    std::ostringstream out;
    gpuCollector.writeSnapshot(out);
    checkShape(out.str(), "activity-gpus");
    if (gpuRecordsOf(out.str()) != gpuExpected[round]) {
      std::string expected;
      for (const std::string& line : gpuExpected[round]) expected += line + "\n";
      // This always aborts: the snapshot begins with its schema line, which the joined records
      // lack, so the two texts cannot be equal.
      expectEqual("gpu", out.str(), expected);
    }
  }
  checkWakePolicy(gpus, paths, (base / "pci.ids").string());
  return 0;
}
