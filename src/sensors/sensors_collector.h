// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sensors/sensor_parsers.h"
#include "util/file_buffer.h"
#include "util/held_file.h"
#include "util/record_writer.h"
#include "util/source_paths.h"

namespace vantrel {

// What the sensors collector asks before it reads a chip below a device:
// whether the device may be read now without waking it. The questions of
// one snapshot come between beginSnapshot and endSnapshot, which are called
// only for a snapshot that asks at all.
class DeviceWakeQuestions {
 public:
  virtual ~DeviceWakeQuestions() = default;
  virtual void beginSnapshot() = 0;
  virtual bool mayRead(const std::string& deviceDirectory) = 0;
  virtual void endSnapshot() = 0;
};

// Every reading of the hwmon class and every power supply, in the kernel's
// own units. The files of a chip and of a supply (which exist, the labels,
// the chip's name and device) are found once and kept in a reader for as long
// as the class entry links to the same place; only the values are read at
// every snapshot. A chip whose device must not be woken is written with empty
// values and none of its value files is opened.
class SensorsCollector {
 public:
  // Without wake questions every device counts as readable.
  explicit SensorsCollector(SourcePaths paths, DeviceWakeQuestions* wake = nullptr);
  void writeSnapshot(std::ostream& out);
  // From now on keep the value files and the uptime file open between
  // snapshots, where the roots hold files.
  void holdKernelFiles(const HeldRoots& roots) { roots_ = roots; }

 private:
  // A file read at every snapshot; path empty when the file is absent. A
  // chip's or a supply's files are many of one kind, and reached through
  // its class entry: when that names another device, the chip is found
  // again (refreshEntries), and a held file whose reads fail is opened
  // afresh and marks its chip for that too.
  struct ValueFile {
    std::string path;
    HeldFile held{ReadEnd::FirstShortRead, HeldShare::Item};
  };
  struct Reading {
    SensorType type = SensorType::Temp;
    std::uint64_t index = 0;
    std::string label;
    ValueFile value;
    ValueFile minimum;
    ValueFile maximum;
    ValueFile critical;
  };
  struct Chip {
    std::string entry;  // the class entry's name (hwmon3)
    std::string link;   // what the class entry links to, empty for a directory
    std::string name;
    std::string device;  // below the sys root's devices, or "-"
    std::string deviceDirectory;
    std::vector<Reading> readings;  // by type, then index
    bool stale = false;             // a held file was opened afresh: find it again
  };
  // The numbers of a power supply, in record order (status comes after online).
  static constexpr std::size_t kSupplyNumbers = 12;
  struct Supply {
    std::string entry;  // the supply's name
    std::string link;
    std::string type;
    std::string scope;
    ValueFile status;
    std::array<ValueFile, kSupplyNumbers> numbers;
    bool stale = false;
  };

  void refreshChips();
  Chip discoverChip(const std::string& entry, std::string link);
  void writeChip(RecordWriter& writer, Chip& chip);
  void refreshSupplies();
  Supply discoverSupply(const std::string& entry, std::string link);
  void writeSupply(RecordWriter& writer, Supply& supply);
  bool readLine(ValueFile& file, bool& stale);
  std::optional<std::int64_t> readValue(ValueFile& file, bool& stale);

  SourcePaths paths_;
  std::string hwmonClass_;
  std::string supplyClass_;
  DeviceWakeQuestions* wake_;
  bool askedWake_ = false;  // at this snapshot
  HeldRoots roots_;
  std::vector<Chip> chips_;   // in record order
  std::vector<Supply> supplies_;  // by name
  FileBuffer line_;
  UptimeFile uptime_;
};

}  // namespace vantrel
