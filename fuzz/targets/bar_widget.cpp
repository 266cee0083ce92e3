// SPDX-License-Identifier: MIT
// The bar-widget summary over stat, meminfo and loadavg files taken from the
// input (pieces cut at zero bytes; a missing piece is a missing file),
// compared byte for byte with the three records as the rules give them.

#include "app/bar_widget.h"

#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "reference.h"
#include "scratch_dir.h"

namespace {

using namespace vantrel;
namespace ref = vantrel::reference;

std::string expectedSummary(std::optional<std::string_view> stat,
                            std::optional<std::string_view> meminfo,
                            std::optional<std::string_view> loadavg) {
  std::string out;
  if (stat) {
    // The first line as is (it is split next); a file without a line has none.
    const std::vector<std::string> w = ref::words(stat->substr(0, stat->find('\n')));
    if (w.size() > 4 && w[0] == "cpu") {
      auto word = [&](std::size_t i) { return ref::unsignedOf(w[i]).value_or(0); };
      std::uint64_t total = 0;
      for (std::size_t i = 1; i <= 8 && i < w.size(); ++i) total += word(i);
      const std::uint64_t idle = word(4) + (w.size() >= 6 ? word(5) : 0);
      out += "cpu\t" + std::to_string(idle) + "\t" + std::to_string(total) + "\n";
    }
  }
  if (meminfo) {
    const auto table = ref::meminfo(*meminfo);
    const std::uint64_t total = ref::valueOf(table, "MemTotal");
    const std::uint64_t available = ref::valueOf(table, "MemAvailable");
    if (total != 0) {
      const std::uint64_t used = total - std::min(available, total);
      out += "memory\t" +
             ref::fixed2(static_cast<double>(used) / static_cast<double>(total) * 100.0) + "\n";
    }
  }
  if (std::optional<std::string> line = ref::firstLine(loadavg)) {
    const std::vector<std::string> w = ref::words(*line);
    if (!w.empty()) out += "load\t" + w[0] + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::asText(data, size);
  std::optional<std::string_view> piece[3];
  for (auto& p : piece) {
    if (rest.data() == nullptr) break;
    const std::size_t at = rest.find('\0');
    p = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
    if (at == std::string_view::npos) break;
  }
  fuzz::clearScratch();
  const auto proc = fuzz::scratchDir() / "proc";
  std::filesystem::create_directories(proc);
  const char* names[3] = {"stat", "meminfo", "loadavg"};
  for (int i = 0; i < 3; ++i) {
    if (piece[i]) fuzz::writeFile(proc / names[i], *piece[i]);
  }
  SourcePaths paths;
  paths.procRoot = proc.string();
  std::ostringstream out;
  writeBarWidgetSummary(paths, out);
  const std::string expected = expectedSummary(piece[0], piece[1], piece[2]);
  if (out.str() != expected) {
    std::fprintf(stderr, "bar widget wrote [%s], expected [%s]\n", out.str().c_str(),
                 expected.c_str());
    std::abort();
  }
  return 0;
}
