// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/held_file.h"

namespace vantrel {

// Held files of things a kernel list names afresh at every request (network
// interfaces, disks): each name's file is kept while the list names it.
// Start each request with beginRound, take each listed name's file with
// file, and end with sweep, which lets go of the files of the names no
// longer listed.
class HeldFilesByName {
 public:
  // Each file is read as a HeldFile made with these.
  HeldFilesByName(ReadEnd end, HeldShare share, HeldPath path)
      : end_(end), share_(share), path_(path) {}
  void beginRound() { ++round_; }
  HeldFile& file(std::string_view name);
  void sweep();

 private:
  struct Entry {
    HeldFile file;
    std::uint64_t listed = 0;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };
  ReadEnd end_;
  HeldShare share_;
  HeldPath path_;
  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> files_;
  std::uint64_t round_ = 0;
};

}  // namespace vantrel
