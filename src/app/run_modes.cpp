// SPDX-License-Identifier: MIT
#include "app/run_modes.h"

#include <iostream>
#include <string>
#include <string_view>

#include "app/bar_widget.h"
#include "app/snapshot_kinds.h"
#include "util/text.h"

namespace vantrel {

namespace {

// The snapshot of one kind, its closing line and one flush.
void answerRequest(CollectorSet& collectors, const SnapshotKindRow& kind, std::ostream& out) {
  kind.writeSnapshot(collectors, out);
  out << "snapshot-end\t" << kind.word << '\n';
  out.flush();
}

int statusOf(std::ostream& out) {
  return out.good() ? 0 : 1;
}

// A one-shot answer is flushed before its status is taken, so output that
// cannot be written is reported instead of being lost at exit.
int finishOneShot(std::ostream& out) {
  out.flush();
  return statusOf(out);
}

bool isBlank(int c) {
  return c == ' ' || c == '\t' || c == '\r';  // a line feed ends the line
}

}  // namespace

bool readRequestLine(std::istream& in, std::string& request) {
  request.clear();
  const std::istream::sentry ready(in, true);
  if (!ready) return false;
  std::streambuf& input = *in.rdbuf();
  using Traits = std::istream::traits_type;
  bool extracted = false;
  bool longer = false;  // a non-blank byte came after the kept ones
  for (;;) {
    const int c = input.sbumpc();
    if (c == Traits::eof()) {
      in.setstate(extracted ? std::ios::eofbit : std::ios::eofbit | std::ios::failbit);
      break;
    }
    extracted = true;
    if (c == '\n') break;
    if (request.empty() && isBlank(c)) continue;
    if (request.size() < kMaxRequestBytes) {
      request.push_back(Traits::to_char_type(c));
    } else if (!isBlank(c)) {
      longer = true;
    }
  }
  // Like getline: input that ended before any byte came is no line at all.
  if (!extracted) return false;
  // The kept bytes end the trimmed text only when nothing but blanks followed.
  if (!longer) request.resize(trimView(request).size());
  return true;
}

void runActivityReader(CollectorSet& collectors, std::istream& in, std::ostream& out) {
  collectors.holdKernelFiles();
  collectors.gpus().watchDeviceNodes();
  std::string request;
  while (readRequestLine(in, request)) {
    const SnapshotKindRow* kind = findSnapshotKind(request);
    if (kind != nullptr && kind->answeredByActivityReader) answerRequest(collectors, *kind, out);
  }
}

void runKindReader(CollectorSet& collectors, const SnapshotKindRow& kind, std::istream& in,
                   std::ostream& out) {
  collectors.holdKernelFiles();
  std::string request;
  while (readRequestLine(in, request)) {
    if (request == kind.ownReaderRequest) answerRequest(collectors, kind, out);
  }
}

void runProcessPowerReader(CollectorSet& collectors, std::istream& in, std::ostream& out) {
  runKindReader(collectors, *findSnapshotKind("power"), in, out);
}

int runCommandLine(int argc, char** argv, CollectorSet& collectors) {
  if (argc <= 1) return 0;
  if (argc > 2) return 64;
  const std::string_view option = argv[1];
  std::ostream& out = std::cout;
  if (option == "--bar-widget") {
    writeBarWidgetSummary(collectors.resourcesPaths(), out);
    return finishOneShot(out);
  }
  if (option == "--activity-reader") {
    runActivityReader(collectors, std::cin, out);
    return statusOf(out);
  }
  for (const SnapshotKindRow& kind : snapshotKinds()) {
    if (option == kind.oneShotOption) {
      kind.writeSnapshot(collectors, out);
      return finishOneShot(out);
    }
    if (!kind.ownReaderOption.empty() && option == kind.ownReaderOption) {
      runKindReader(collectors, kind, std::cin, out);
      return statusOf(out);
    }
  }
  if (option == "--version") {
    out << kVersionLine << '\n';
    return finishOneShot(out);
  }
  std::cerr << usageText() << '\n';
  return 64;
}

}  // namespace vantrel
