// SPDX-License-Identifier: MIT
#pragma once

// The storage snapshot from a mount table, as the rules give it, for the
// targets that write one: each mount point measured with statvfs here, the
// root entry, the type list, the excluded mount points, bind mounts, the
// duplicate rules (same mount point, identifier or device: the first one
// stays) and the order.

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reference.h"

namespace vantrel::reference {

struct Measured {
  Sizes sizes;
  std::uint64_t fsid = 0;
  bool operator==(const Measured&) const = default;
};

inline std::optional<Measured> measure(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  if (unit == 0 || info.f_blocks == 0) return std::nullopt;
  return Measured{sizes(unit, info.f_blocks, info.f_bfree, info.f_bavail), info.f_fsid};
}

// As the kernel escapes names in the mount table.
inline std::string escaped(std::string_view name) {
  std::string out;
  for (char c : name) {
    switch (c) {
      case ' ':
        out += "\\040";
        break;
      case '\t':
        out += "\\011";
        break;
      case '\n':
        out += "\\012";
        break;
      case '\\':
        out += "\\134";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

struct Mount {
  std::string device, point, type, options;
};

inline std::string expectedMountSnapshot(
    const std::string& uptime, const std::string& rootPath, const std::vector<Mount>& mounts,
    const std::map<std::string, std::optional<Measured>>& measured) {
  struct Entry {
    std::string point, device;
    Measured m;
  };
  std::vector<Entry> list;
  if (const auto& root = measured.at(rootPath)) list.push_back({"/", "", *root});
  for (const Mount& mount : mounts) {
    if (mount.point == "/") {
      if (!list.empty() && list.front().point == "/") list.front().device = mount.device;
      continue;
    }
    if (mount.point.empty() || !acceptedType(mount.type) || excludedMountPoint(mount.point) ||
        bindOption(mount.options))
      continue;
    const std::optional<Measured>& m = measured.at(mount.point);
    if (!m) continue;
    bool duplicate = false;
    for (const Entry& entry : list) {
      duplicate = duplicate || entry.point == mount.point ||
                  (entry.m.fsid != 0 && entry.m.fsid == m->fsid) ||
                  (!entry.device.empty() && entry.device == mount.device);
    }
    if (!duplicate) list.push_back({mount.point, mount.device, *m});
  }
  std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
    if (a.point == "/" || b.point == "/") return a.point == "/" && b.point != "/";
    return a.point < b.point;
  });
  std::string out = "schema\tactivity-storage\t1\nsample\t" + uptime + "\n";
  for (const Entry& entry : list) {
    out += "storage\t" + sanitize(entry.point) + "\t" + std::to_string(entry.m.sizes.total) + "\t" +
           std::to_string(entry.m.sizes.used) + "\t" + std::to_string(entry.m.sizes.available) +
           "\n";
  }
  return out;
}

// The free space of a live file system changes while a snapshot is taken
// (other programs write to it): used and available sizes are held only within
// the total; everything else is compared exactly.
inline bool sameStorageSnapshot(const std::string& wrote, const std::string& expected) {
  const std::vector<std::string> got = cut(wrote, '\n'), want = cut(expected, '\n');
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::vector<std::string> g = cut(got[i], '\t'), w = cut(want[i], '\t');
    if (g.size() == 5 && w.size() == 5 && g[0] == "storage") {
      if (!(g[1] == w[1] && g[2] == w[2] && unsignedOf(g[3]) <= unsignedOf(g[2]) &&
            unsignedOf(g[4]) <= unsignedOf(g[2])))
        return false;
    } else if (got[i] != want[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace vantrel::reference
