// SPDX-License-Identifier: MIT
// The storage snapshot from a mount table written as the kernel writes it
// (blanks, tabs, line feeds and backslashes in names escaped as octal), over
// mount points in this process's scratch directory on two file systems, with
// device names and file-system identifiers shared between entries. The
// snapshot is compared byte for byte with the rules: the root entry, the type
// list, the excluded mount points, bind mounts, the duplicate rules (same
// mount point, identifier or device: the first one stays) and the order.
//
// Input: the first byte chooses the root path; then one mount line per input
// line: four selector bytes (device, mount point, type, options) and a text
// used where a selector asks for one.

#include <sys/statvfs.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "mount_reference.h"
#include "reference.h"
#include "scratch_dir.h"
#include "storage/storage_collector.h"

namespace {

using namespace vantrel;
namespace ref = vantrel::reference;
namespace fs = std::filesystem;

// A directory entry name from outside text.
std::string entryName(std::string_view text) {
  std::string name;
  for (char c : text.substr(0, 48)) {
    if (c != '/' && c != '\0') name.push_back(c);
  }
  if (name.empty() || name == "." || name == "..") name = "x";
  return name;
}

const char* const kDevices[] = {"/dev/sda1", "/dev/sda2", "/dev/nvme0n1p2", "tmpfs", "none"};
const char* const kTypes[] = {"ext4",  "xfs",     "btrfs", "vfat", "zfs3", "erofs", "fuseblk",
                              "tmpfs", "overlay", "proc",  "nfs",  "EXT4", "ext",   "ntfs3"};
const char* const kOptions[] = {"rw,relatime", "rw,bind",    "bind", "ro,bind,x",
                                "nobind",      "rw,binding", "",     "rw,,bind"};
const char* const kHostPoints[] = {
    "/boot",       "/boot/efi",      "/boot/EFI", "/efi", "/snap",    "/snap/core", "/run",
    "/run/user/0", "/run/media/usb", "/proc/x",   "/sys", "/devdata", "/dev/shm",   "/"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz::clearScratch();
  const fs::path base = fuzz::scratchDir();
  fs::create_directories(base / "proc");
  fs::create_directories(base / "m");
  std::error_code ignored;
  // A second file system: the shared memory one.
  fs::create_symlink("/dev/shm", base / "shm", ignored);

  const std::string roots[] = {(base / "m").string(), (base / "shm").string(),
                               (base / "none").string()};
  const std::string rootPath = roots[data[0] % 3];

  std::vector<ref::Mount> mounts;
  std::string table;
  std::vector<std::string> inputLines = ref::cut(fuzz::asText(data + 1, size - 1), '\n');
  for (const std::string& line : inputLines) {
    if (mounts.size() >= 48) break;
    if (line.size() < 4) {
      table += "\n";  // blank lines are passed over
      continue;
    }
    const auto pick = [&](int i) { return static_cast<unsigned char>(line[i]); };
    const std::string text = line.substr(4);
    ref::Mount mount;
    const unsigned d = pick(0) % 8;
    mount.device = d < 5 ? kDevices[d] : "/dev/" + entryName(text.substr(0, 8));
    if (mount.device[0] == '#') mount.device.insert(0, "x");
    const unsigned p = pick(1) % 24;
    if (p < 14) {
      mount.point = kHostPoints[p];
    } else if (p < 17) {
      mount.point = (base / "shm").string() + (p == 14 ? "" : p == 15 ? "/" : "//");
    } else if (p < 19) {
      mount.point = (base / "missing" / entryName(text)).string();
    } else {
      // A directory on the scratch file system, under a name from the input.
      const std::string name = p == 19 ? "a" : p == 20 ? "b" : entryName(text);
      mount.point = (base / "m" / name).string();
      fs::create_directories(mount.point, ignored);
    }
    const unsigned t = pick(2) % 16;
    mount.type = t < 14 ? kTypes[t] : entryName(text.substr(0, 6));
    const unsigned o = pick(3) % 9;
    mount.options = o < 8 ? kOptions[o] : entryName(text);
    if (mount.options.empty()) mount.options = "rw";
    table += ref::escaped(mount.device) + " " + ref::escaped(mount.point) + " " +
             ref::escaped(mount.type) + " " + ref::escaped(mount.options) + " 0 0\n";
    mounts.push_back(mount);
  }
  fuzz::writeFile(base / "proc/mounts", table);

  SourcePaths paths;
  paths.procRoot = (base / "proc").string();
  paths.rootPath = rootPath;
  StorageCollector storage(paths);

  // The free space of a live file system changes while the snapshot is taken
  // (other programs write to it): the used and available sizes are only held
  // within the total, the rest of every line is compared exactly.
  auto measureAll = [&] {
    std::map<std::string, std::optional<ref::Measured>> all;
    all[rootPath] = ref::measure(rootPath);
    for (const ref::Mount& mount : mounts) all[mount.point] = ref::measure(mount.point);
    return all;
  };
  std::ostringstream out;
  storage.writeSnapshot(out);
  const std::string wrote = out.str();
  const std::string expected = ref::expectedMountSnapshot("0", rootPath, mounts, measureAll());
  const bool same = ref::sameStorageSnapshot(wrote, expected);
  if (!same) {
    std::fprintf(stderr, "mount table:\n%s\nwrote:\n%s\nexpected:\n%s\n", table.c_str(),
                 wrote.c_str(), expected.c_str());
    std::abort();
  }
  return 0;
}
