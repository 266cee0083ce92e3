// SPDX-License-Identifier: MIT
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/files.h"

// Files a reader keeps open between requests. A collector of any kind uses
// them without knowing the rules:
//   - the collector set decides once per root whether it holds files (a
//     kernel file system, in a reader) and hands the HeldRoots to the
//     collector's holdKernelFiles;
//   - the collector builds a HeldFile per file it reads at every request,
//     saying how it is read to its end, whether it is one of the few files of
//     the kind or one of many (a process's, a client's, a group's), and
//     whether its path goes through a device's name;
//   - it reads it with readInto or readAt, passing the file's root; the
//     budget decides whether the descriptor stays open.
namespace vantrel {

// Whether root lies on procfs, sysfs or cgroup2, whose files the kernel
// formats afresh at every read, so that a descriptor kept open reads the
// current text again from offset 0. A copy on disk can be replaced behind an
// open descriptor, so files anywhere else are opened, read and closed each
// time.
bool isKernelFileSystem(const std::string& root);

// Which share of the budget a held file draws on.
enum class HeldShare {
  Kind,  // one of the few files every request of its kind reads
  Item,  // one of many of a kind: a process's, a DRM client's, a group's
};

// The descriptors one run keeps open between requests, shared by every held
// file of every kind: their cap, their count and the descriptor limits.
//
// - At most cap() files are held. Item files are held first come, first
//   served, while fewer than cap() less an eighth are held, so that the files
//   every request of a kind reads still find room once thousands of
//   processes are held; a file refused is opened, read and closed each time.
// - The soft descriptor limit is raised towards the hard one as far as the
//   held files need, in steps of 64, so that thousands of files cost a few
//   dozen setrlimit calls.
// - Where the hard limit leaves room above 1024 for every file held, a
//   descriptor is moved when first held: duplicated to the lowest free number
//   from 1024 up (close-on-exec) and the original closed, so that the numbers
//   below 1024 stay free for a loaded library that still uses select. Where
//   it does not, the descriptor stays where it was opened, with 32 kept free
//   above it for what a request opens and closes.
//
// Each held file costs the kernel an open file and the buffer its text is
// formatted into, about 4 KiB.
class DescriptorBudget {
 public:
  static constexpr std::size_t kDefaultCap = 4096;
  static constexpr int kFirstHighDescriptor = 1024;

  explicit DescriptorBudget(std::size_t cap = kDefaultCap) : cap_(cap) {}
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // Takes fd, just opened and read, into the budget: the descriptor to hold
  // (fd, or the number it was moved to, fd then closed), or -1 when there is
  // no room, fd left open for the caller to close.
  int take(int fd, HeldShare share);
  // A descriptor taken was closed.
  void release() { --held_; }

  std::size_t held() const { return held_; }
  std::size_t cap() const { return cap_; }

 private:
  bool softLimitAtLeast(rlim_t needed);
  int moveHigh(int fd);

  std::size_t cap_;
  std::size_t held_ = 0;
  // The limits as last seen: read at the first question and again only
  // before the soft limit is raised, so that a steady reader asks no more.
  bool limitsKnown_ = false;
  rlimit limits_{};
};

// One root of the source paths as its files are read: held under a budget
// (a kernel file system, in a reader) or opened, read and closed each time
// (a one-shot run, a copy on disk). Whoever builds the paths decides it once
// per root; the collectors carry it with the root.
class HeldRoot {
 public:
  HeldRoot() = default;
  HeldRoot(bool kernel, DescriptorBudget& budget) : budget_(kernel ? &budget : nullptr) {}
  // Asks isKernelFileSystem of root.
  static HeldRoot of(const std::string& root, DescriptorBudget& budget) {
    return HeldRoot(isKernelFileSystem(root), budget);
  }

  bool holds() const { return budget_ != nullptr; }
  DescriptorBudget* budget() const { return budget_; }

 private:
  DescriptorBudget* budget_ = nullptr;
};

// The roots of one collector's paths that hold files. A kind that reads
// another root (the cgroup tree) adds it here, decided as the others are.
struct HeldRoots {
  HeldRoot proc;
  HeldRoot sys;
};

// What the path of a held file names.
enum class HeldPath {
  // The same file for as long as a read through it succeeds: a proc file, a
  // process's stat (whose reads fail once the process ends), a CPU's policy.
  Fixed,
  // A file through a device's name, which another device can take (two
  // interfaces swap names): at every read the path is checked with one stat
  // to name the file held, and let go when it does not.
  Device,
};

// What a path names: the file system and the file on it. The kernel ties a
// sysfs file to its device, not to the device's name.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What path (relative to dirFd, links followed) names now; nothing when it
// names nothing.
std::optional<FileIdentity> identityOf(int dirFd, const char* path);

// A device's directory reached through the device's name, below which files
// are held: tells, with one stat, when the name has passed to another device,
// so that the files are let go. For the files of one device read together (a
// power zone's counters), where checking each file would cost a call each.
class DeviceDirectory {
 public:
  // Whether path names what it named at the last question: false at the
  // first question and whenever it names nothing.
  bool unchanged(const std::string& path);

 private:
  std::optional<FileIdentity> last_;
};

// As readWholeFileAt for a file read too seldom to be held: below a root that
// holds files it is read as a held file is, up to end (a kernel file of one
// record takes one read), but closed again.
std::optional<std::size_t> readOnceAt(const HeldRoot& root, int dirFd, const char* path,
                                      std::vector<char>& buffer, std::size_t offset,
                                      ReadEnd end = ReadEnd::FirstShortRead);

// One file read again at every request. Below a root that holds nothing
// every read opens, reads and closes the path exactly as the plain readers do
// (and closes a descriptor still held). Otherwise the file is opened at its
// first read and the descriptor kept when its root's budget has room; a held
// descriptor whose read fails (the process ended, the device went away), or
// whose path names another file now, is closed and the path opened afresh at
// once, so a read answers as an open, read and close would. A file learns at
// construction how it is read to its end (a kernel file formatted in one go
// or one of many records, which the kernel may hand over a page at a time),
// which share of the budget it draws on and what its path names. Every
// descriptor is close-on-exec.
class HeldFile {
 public:
  HeldFile() = default;
  explicit HeldFile(ReadEnd end, HeldShare share = HeldShare::Kind, HeldPath path = HeldPath::Fixed)
      : end_(end), share_(share), path_(path) {}
  ~HeldFile() { close(); }
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  void close();

  // As readWholeFileAt (path relative to dirFd).
  std::optional<std::size_t> readAt(const HeldRoot& root, int dirFd, const char* path,
                                    std::vector<char>& buffer, std::size_t offset);
  // As readFileInto.
  bool readInto(const HeldRoot& root, const std::string& path, std::string& buffer);

  // Whether the last read found its held descriptor failing, or its path
  // naming another file, and opened the path again: whatever the path names
  // now is not what was held.
  bool reopened() const { return reopened_; }
  // Whether the last read went through the descriptor held from an earlier
  // read: the path still names what it named then, so that what the file's
  // identity fixes (a disk's device number, whether an interface has a
  // device behind it) need not be looked up again.
  bool steady() const { return steady_; }

 private:
  // Closes what is held, for a read that does not hold.
  void letGo();
  bool stillNamed(int dirFd, const char* path) const;
  void hold(int fd, const HeldRoot& root);
  template <typename Read>
  bool readThrough(const HeldRoot& root, int dirFd, const char* path, Read&& read);

  ReadEnd end_ = ReadEnd::FirstShortRead;
  HeldShare share_ = HeldShare::Kind;
  HeldPath path_ = HeldPath::Fixed;
  int fd_ = -1;
  DescriptorBudget* budget_ = nullptr;  // while fd_ is held
  FileIdentity identity_;               // what the path named when it was held
  bool reopened_ = false;
  bool steady_ = false;
};

}  // namespace vantrel
