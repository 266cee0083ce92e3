// SPDX-License-Identifier: MIT
#include "util/held_files_by_name.h"

namespace vantrel {

HeldFile& HeldFilesByName::file(std::string_view name) {
  auto held = files_.find(name);
  if (held == files_.end())
    held = files_.emplace(std::string(name), Entry{HeldFile(end_, share_, path_), 0}).first;
  // The stamp is what sweep compares with round_: a name not asked for since the latest beginRound
  // keeps an older number and is erased.
  held->second.listed = round_;
  return held->second.file;
}

void HeldFilesByName::sweep() {
  std::erase_if(files_, [this](const auto& item) { return item.second.listed != round_; });
}

}  // namespace vantrel
