#include "hardware/hardware_inventory.h"

namespace vantrel {

HardwareInventory discoverHardwareInventory(const SourcePaths&) { return {}; }

void writeCpuTopology(RecordWriter&, const HardwareInventory&) {}

void writeDisks(RecordWriter&, const SourcePaths&, const HardwareInventory&) {}

void writeCpuFrequency(RecordWriter&, const SourcePaths&, const HardwareInventory&) {}

}  // namespace vantrel
