// SPDX-License-Identifier: MIT
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace vantrel {

class CollectorSet;

// One snapshot kind: everything the command line, the readers and the
// dispatcher need to know of it. A new kind is one row plus its collector.
struct SnapshotKindRow {
  // The kind word: what the dispatcher takes, what the activity reader is
  // asked, and the second field of the closing line.
  std::string_view word;
  std::string_view oneShotOption;
  bool answeredByActivityReader;
  // A reader mode of the kind's own (option empty when it has none), which
  // answers each request line that is exactly ownReaderRequest.
  std::string_view ownReaderOption;
  std::string_view ownReaderRequest;
  void (*writeSnapshot)(CollectorSet& collectors, std::ostream& out);
};

// Every kind, in the order of the usage text (a kind's own reader option
// follows its one-shot option).
std::span<const SnapshotKindRow> snapshotKinds();

// The row of a kind word, or nullptr.
const SnapshotKindRow* findSnapshotKind(std::string_view word);

// "Usage: vantrel [...]": the bar-widget and activity-reader options, then
// every kind's options.
std::string usageText();

}  // namespace vantrel
