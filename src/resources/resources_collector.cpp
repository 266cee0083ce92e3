// SPDX-License-Identifier: MIT
#include "resources/resources_collector.h"

#include <utility>

#include "util/files.h"
#include "util/text.h"

namespace vantrel {

// The paths are joined once here, so that a snapshot does not build them again. They are taken
// from paths_ and not from the parameter, which has been moved from; paths_ must therefore be
// initialised before them.
ResourcesCollector::ResourcesCollector(SourcePaths paths)
    : paths_(std::move(paths)),
      statPath_(joinPath(paths_.procRoot, "stat")),
      meminfoPath_(joinPath(paths_.procRoot, "meminfo")),
      loadavgPath_(joinPath(paths_.procRoot, "loadavg")),
      uptimePath_(joinPath(paths_.procRoot, "uptime")),
      routePath_(joinPath(paths_.procRoot, "net/route")),
      netDevPath_(joinPath(paths_.procRoot, "net/dev")),
      netClassDir_(joinPath(paths_.sysRoot, "class/net")) {}

void ResourcesCollector::discoverHardware() {
  if (discovered_) return;
  // Set before the search, so the inventory is taken once and later snapshots reuse it.
  discovered_ = true;
  hardware_ = discoverHardwareInventory(paths_);
}

void ResourcesCollector::writeSnapshot(std::ostream& out) {
  // Has to come first: the topology, disk and CPU frequency records below are written from
  // hardware_.
  discoverHardware();
  // Counted up before writeNetwork, which stamps the interfaces it meets with this number and
  // drops those with an older one.
  ++snapshots_;
  RecordWriter writer(out);
  writer.schema("activity-resources");
  // An empty or unreadable uptime file gives "0".
  writer.sample(firstLine_.readFirstLine(roots_.proc, uptimePath_, uptimeFile_)
                    ? parseUptime(firstLine_.text())
                    : "0");
  writeMemoryFrequency(writer);
  writeCpuTimes(writer);
  writeCpuTopology(writer, hardware_.cpus);
  writeMemory(writer);
  writeTasks(writer);
  writeNetwork(writer);
  writeDisks(writer, hardware_.blockDevices, blockDeviceFiles_, roots_.sys);
  writeCpuFrequency(writer, hardware_.cpuFrequencyFiles, hardware_.cpuinfoPath, cpuFrequencyFiles_,
                    roots_);
}

void ResourcesCollector::writeMemoryFrequency(RecordWriter& writer) {
  if (!memorySpeedRead_) {
    memorySpeedRead_ = true;  // before reading: a missing file is not tried again
    std::string udev;
    if (readFileInto(paths_.udevDataPath, udev)) memorySpeedMts_ = parseMemorySpeedMts(udev);
  }
  // No positive rate means no record, which covers the -1 of parseMemorySpeedMts.
  if (memorySpeedMts_ <= 0) return;
  writer.begin("frequency").text("memory").signedNumber(memorySpeedMts_).text("MT/s").end();
}

void ResourcesCollector::writeCpuTimes(RecordWriter& writer) {
  // content_ is shared with writeMemory and each read replaces it, so the name views parsed from
  // it are written out at once.
  if (!statFile_.readInto(roots_.proc, statPath_, content_)) return;
  forEachLine(content_, [&](std::string_view line) {
    auto times = parseCpuTimesLine(line);
    if (!times) return false;  // only the leading run of cpu lines
    writer.begin("cpu").text(times->name).number(times->total).number(times->idle).end();
    return true;
  });
}

void ResourcesCollector::writeMemory(RecordWriter& writer) {
  // Starts as zeros, so an unreadable meminfo still gives a "memory" record, with five zeros;
  // writeTasks leaves its record out instead.
  MemoryCounters memory;
  if (meminfoFile_.readInto(roots_.proc, meminfoPath_, content_))
    memory = parseMemoryCounters(content_);
  writer.begin("memory")
      .number(memory.total)
      .number(memory.available)
      .number(memory.swapTotal)
      .number(memory.swapFree)
      .number(memory.cache)
      .end();
}

void ResourcesCollector::writeTasks(RecordWriter& writer) {
  if (!firstLine_.readFirstLine(roots_.proc, loadavgPath_, loadavgFile_)) return;
  auto tasks = parseTaskCounts(firstLine_.text());
  if (!tasks) return;
  writer.begin("tasks").text(tasks->runnable).text(tasks->total).end();
}

std::string_view ResourcesCollector::readDefaultRouteInterface() {
  // The name returned is a view into routeContent_, which must stay unchanged until writeNetwork
  // has compared it with every interface; net/dev is therefore read into a buffer of its own.
  if (!routeFile_.readInto(roots_.proc, routePath_, routeContent_)) return {};
  return findDefaultRouteInterface(routeContent_);
}

void ResourcesCollector::writeNetwork(RecordWriter& writer) {
  std::string_view defaultInterface = readDefaultRouteInterface();
  if (!netDevFile_.readInto(roots_.proc, netDevPath_, netDevContent_)) {
    // No interface has been stamped in this snapshot, so this drops every held operstate.
    closeVanishedInterfaces();
    return;
  }
  std::size_t lineNumber = 0;
  forEachLine(netDevContent_, [&](std::string_view line) {
    if (++lineNumber <= 2) return true;  // two heading lines
    if (auto interface = parseNetDevLine(line))
      writeInterface(writer, *interface, defaultInterface);
    return true;
  });
  // Only after the loop, when each interface still listed carries the current stamp.
  closeVanishedInterfaces();
}

void ResourcesCollector::closeVanishedInterfaces() {
  // With snapshots_ at 7, an entry last stamped 6 was not met this time and is erased, together
  // with its file.
  std::erase_if(operstates_, [this](const auto& item) { return item.second.listed != snapshots_; });
}

void ResourcesCollector::writeInterface(RecordWriter& writer, const InterfaceCounters& interface,
                                        std::string_view defaultInterface) {
  // netClassDir_/name: the name holds no '/' and is never "." or "..".
  interfacePath_.assign(netClassDir_).append("/").append(interface.name).append("/operstate");
  std::string_view state = "unknown";
  bool read = false;
  HeldOperstate* held = nullptr;
  // Without held files operstates_ is left alone and the device check below runs every time.
  if (!roots_.sys.holds()) {
    read = firstLine_.readFirstLine(interfacePath_);
  } else {
    // Looked up by view first, so a string key is built only for a new interface.
    auto found = operstates_.find(interface.name);
    if (found == operstates_.end())
      found = operstates_.emplace(std::string(interface.name), HeldOperstate{}).first;
    held = &found->second;
    // Stamped before the read, so an interface whose operstate cannot be read keeps its entry
    // while net/dev lists it.
    held->listed = snapshots_;
    read = firstLine_.readFirstLine(roots_.sys, interfacePath_, held->file);
  }
  // A view into firstLine_: no other first line may be read before the record is written.
  if (read) state = firstLine_.text();
  bool deviceBacked = false;
  // While the held file reports steady, the stored answer saves a path check; otherwise the check
  // is made again and its result stored.
  if (held != nullptr && held->file.steady()) {
    deviceBacked = held->deviceBacked;
  } else {
    // Cuts only the last word and keeps the slash: "eth0/operstate" becomes "eth0/device/uevent".
    // The operstate path is lost here, so its read has to come before.
    interfacePath_.resize(interfacePath_.size() - std::string_view("operstate").size());
    interfacePath_.append("device/uevent");
    deviceBacked = pathExists(interfacePath_);
    if (held != nullptr) held->deviceBacked = deviceBacked;
  }
  // An empty defaultInterface means that no default route was found, and each interface then gets
  // 0.
  const bool isDefault = !defaultInterface.empty() && interface.name == defaultInterface;
  writer.begin("network")
      .text(interface.name)
      .text(interface.received)
      .text(interface.transmitted)
      .text(state)
      .number(isDefault ? 1 : 0)
      .number(deviceBacked ? 1 : 0)
      .end();
}

}  // namespace vantrel
