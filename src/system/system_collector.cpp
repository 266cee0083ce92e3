// SPDX-License-Identifier: MIT
#include "system/system_collector.h"

#include <algorithm>
#include <utility>

#include "hardware/block_devices.h"
#include "resources/resource_parsers.h"
#include "storage/storage_collector.h"
#include "system/system_parsers.h"
#include "util/files.h"
#include "util/pressure.h"
#include "util/text.h"

namespace vantrel {

namespace {

// The counters of a net/dev line written by the network-detail record, by
// their place among the sixteen.
constexpr std::array<std::size_t, 12> kInterfaceDetailColumns = {
    1, 2, 3, 4, 5, 7,  // received packets, errs, drop, fifo, frame, multicast
    9, 10, 11, 12, 13, 14};  // transmitted packets, errs, drop, fifo, colls, carrier

}  // namespace

// Joins the fixed paths once, so a snapshot does not build them again. Members are initialised in
// the order the class declares them, and paths_ comes first there; the joins read paths_ because
// the parameter has already been moved from.
SystemCollector::SystemCollector(SourcePaths paths)
    : paths_(std::move(paths)),
      loadavgPath_(joinPath(paths_.procRoot, "loadavg")),
      statPath_(joinPath(paths_.procRoot, "stat")),
      vmstatPath_(joinPath(paths_.procRoot, "vmstat")),
      netDevPath_(joinPath(paths_.procRoot, "net/dev")),
      blockClassDir_(joinPath(paths_.sysRoot, "class/block")),
      uptime_(paths_.procRoot) {
  // As many names as pressureFiles_ has slots, and their order is the order of the pressure
  // records. The slots keep views of these literals, which outlive the local array.
  const std::array<std::string_view, 4> resources = {"cpu", "memory", "io", "irq"};
  const std::string pressureDir = joinPath(paths_.procRoot, "pressure");
  for (std::size_t i = 0; i < resources.size(); ++i) {
    pressureFiles_[i].resource = resources[i];
    pressureFiles_[i].path = joinPath(pressureDir, resources[i]);
  }
}

// Schema and sample come first, then the sections in a fixed order. A source that cannot be read
// drops its own records and the later sections still run. The sections share content_ and
// firstLine_, so each must finish writing its parsed views before the next one reads.
void SystemCollector::writeSnapshot(std::ostream& out) {
  RecordWriter writer(out);
  writer.schema("activity-system");
  writer.sample(uptime_.read(roots_.proc));
  writeLoad(writer);
  writeStat(writer);
  writeVmstat(writer);
  writePressure(writer);
  writeNetworkDetail(writer);
  writeDiskDetail(writer);
  writeStorageDetail(writer);
}

// "0.05 0.10 0.15 2/345 6789" is written as the three averages, then 2, 345 and 6789. The fields
// are views into firstLine_, so they are written before that buffer is read into again.
void SystemCollector::writeLoad(RecordWriter& writer) {
  if (!firstLine_.readFirstLine(roots_.proc, loadavgPath_, loadavgFile_)) return;
  const auto load = parseLoadAverages(firstLine_.text());
  if (!load) return;
  writer.begin("load")
      .word(load->avg1)
      .word(load->avg5)
      .word(load->avg15)
      .word(load->runnable)
      .word(load->tasks)
      .word(load->lastPid)
      .end();
}

void SystemCollector::writeStat(RecordWriter& writer) {
  if (!statFile_.readInto(roots_.proc, statPath_, content_)) return;
  // Returning false ends the walk, so the first line that is no cpu line stops this pass.
  forEachLine(content_, [&](std::string_view line) {
    const auto modes = parseCpuModesLine(line);
    if (!modes) return false;  // only the leading run of cpu lines
    writer.begin("cpu-modes").word(modes->name);
    for (std::string_view ticks : modes->ticks) writer.word(ticks);
    writer.end();
    return true;
  });
  // A second pass over the same text puts the cpu-modes records ahead of the kernel-value ones. It
  // can start from the top because parseStatValueLine turns cpu lines down itself. "ctxt 500"
  // gives ctxt 500, and "intr 900 3 4" gives only the total, 900.
  forEachLine(content_, [&](std::string_view line) {
    if (const auto value = parseStatValueLine(line))
      writer.begin("kernel-value").word("stat").word(value->name).word(value->value).end();
    return true;
  });
}

// Uses the same record kind as the stat counters; the word "vmstat" tells the two sources apart.
// Lines that do not parse are passed over without ending the walk.
void SystemCollector::writeVmstat(RecordWriter& writer) {
  if (!vmstatFile_.readInto(roots_.proc, vmstatPath_, content_)) return;
  forEachLine(content_, [&](std::string_view line) {
    if (const auto value = parseVmstatLine(line))
      writer.begin("kernel-value").word("vmstat").word(value->name).word(value->value).end();
    return true;
  });
}

void SystemCollector::writePressure(RecordWriter& writer) {
  // A kernel without pressure stall information has no such files, or files
  // whose reads fail: no records.
  for (PressureFile& pressure : pressureFiles_) {
    // Each resource stands alone: a failed read skips this one and the loop goes on to the next.
    if (!pressure.file.readInto(roots_.proc, pressure.path, content_)) continue;
    for (const std::optional<PressureLine>& figures : parsePressure(content_)) {
      if (!figures) continue;
      writer.begin("pressure")
          .word(pressure.resource)
          .word(figures->kind)
          .word(figures->avg10)
          .word(figures->avg60)
          .word(figures->avg300)
          .word(figures->total)
          .end();
    }
  }
}

void SystemCollector::writeNetworkDetail(RecordWriter& writer) {
  if (!netDevFile_.readInto(roots_.proc, netDevPath_, content_)) return;
  std::size_t lineNumber = 0;
  forEachLine(content_, [&](std::string_view line) {
    if (++lineNumber <= 2) return true;  // two heading lines
    const auto interface = parseNetDevCounters(line);
    if (!interface) return true;
    writer.begin("network-detail").text(interface->name);
    // Column numbers count from 0. A counter that is not all digits is written as -1, so each
    // record keeps its twelve columns and a reader can go by position.
    for (std::size_t column : kInterfaceDetailColumns)
      writer.word(countOrMinusOne(interface->counters[column]));
    writer.end();
    return true;
  });
}

void SystemCollector::writeDiskDetail(RecordWriter& writer) {
  diskStats_.beginRound();
  // The disks of this moment, by the rule of the resources snapshot's disks.
  std::vector<std::string> names = listDirectory(blockClassDir_);
  // Gives the records a stable byte order whatever order the directory is listed in; nvme10n1
  // therefore comes before nvme2n1.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // One string serves twice: first as the disk's directory for the hardware test, then with
    // "/stat" added as the file to read. The assign at the top of each turn drops the previous
    // disk's path.
    diskPath_.assign(blockClassDir_).append("/").append(name);
    if (!isWholeHardwareDisk(name, diskPath_, probe_)) continue;
    diskPath_.append("/stat");
    bool read = false;
    // Without a held sys root the file is read by path alone and diskStats_ is not asked for an
    // entry. Otherwise the disk's own entry, found by name, is used between beginRound and sweep.
    if (!roots_.sys.holds()) {
      read = firstLine_.readFirstLine(diskPath_);
    } else {
      read = firstLine_.readFirstLine(roots_.sys, diskPath_, diskStats_.file(name));
    }
    // A disk can vanish between the listing and the read; it is then left out and the others are
    // still written.
    if (!read) continue;
    // A line of the oldest form, with eleven columns, still gives a record of seventeen, the last
    // six being -1. A shorter line gives no record.
    const auto stat = parseDiskStatLine(firstLine_.text());
    if (!stat) continue;
    writer.begin("disk-detail").text(name);
    for (std::string_view column : *stat) writer.word(column);
    writer.end();
  }
  diskStats_.sweep();  // disks no longer listed let go of their files
}

void SystemCollector::writeStorageDetail(RecordWriter& writer) {
  for (const MountEntry& entry : listMounts(paths_)) {
    writer.begin("storage-detail")
        .text(mountPointField(entry))
        .number(entry.inodes)
        .number(entry.inodesFree)
        .number(entry.readOnly ? 1 : 0)
        .text(entry.type)
        .text(entry.device)
        .end();
  }
}

}  // namespace vantrel
