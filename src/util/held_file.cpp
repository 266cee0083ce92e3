// SPDX-License-Identifier: MIT
#include "util/held_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <utility>

namespace vantrel {

namespace {

// The magic numbers fstatfs reports for the kernel file systems.
constexpr long kProcSuperMagic = 0x9fa0;
constexpr long kSysfsMagic = 0x62656572;
constexpr long kCgroup2SuperMagic = 0x63677270;

// Descriptors kept free above a held one that stays below 1024, for what a
// request opens and closes (a directory listing, a status file, the mount
// table, the GPU library and its files).
constexpr rlim_t kSpareDescriptors = 32;
// The soft limit grows in steps of this.
constexpr rlim_t kLimitStep = 64;

// An unlimited limit is tested first, so no need lies beyond it.
bool beyond(rlim_t needed, rlim_t limit) {
  return limit != RLIM_INFINITY && needed > limit;
}

}  // namespace

bool isKernelFileSystem(const std::string& root) {
  // O_PATH is enough for fstatfs and needs no read permission on the directory; a root that cannot
  // be opened counts as not a kernel file system.
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct statfs info {};
  const bool known = ::fstatfs(fd, &info) == 0;
  ::close(fd);
  return known && (info.f_type == kProcSuperMagic || info.f_type == kSysfsMagic ||
                   info.f_type == kCgroup2SuperMagic);
}

std::optional<FileIdentity> identityOf(int dirFd, const char* path) {
  struct stat info {};
  if (::fstatat(dirFd, path, &info, 0) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

bool DeviceDirectory::unchanged(const std::string& path) {
  std::optional<FileIdentity> now = identityOf(AT_FDCWD, path.c_str());
  // Two empty answers would compare equal, so now is tested first: a path that names nothing twice
  // running is still not unchanged.
  const bool same = now && now == last_;
  last_ = now;
  return same;
}

bool DescriptorBudget::softLimitAtLeast(rlim_t needed) {
  if (!limitsKnown_) {
    if (::getrlimit(RLIMIT_NOFILE, &limits_) != 0) return false;
    limitsKnown_ = true;
  }
  if (!beyond(needed, limits_.rlim_cur)) return true;
  // With the soft limit already at the hard one there is nothing to raise, so the cached limits
  // answer without a system call.
  if (beyond(needed, limits_.rlim_max) || limits_.rlim_cur == limits_.rlim_max) return false;
  // Read again before raising: another budget of the process may have.
  if (::getrlimit(RLIMIT_NOFILE, &limits_) != 0) return false;
  if (!beyond(needed, limits_.rlim_cur)) return true;
  if (beyond(needed, limits_.rlim_max)) return false;
  rlimit raised = limits_;
  // With a hard limit of 4096, a need of 1100 raises the soft limit to 1164, which also covers the
  // next 64 descriptors. With a hard limit of 1120 it stops at 1120.
  raised.rlim_cur =
      beyond(needed + kLimitStep, raised.rlim_max) ? raised.rlim_max : needed + kLimitStep;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return false;
  limits_ = raised;
  return true;
}

// The numbers this budget holds from 1024 up leave the lowest free one there
// at most 1024 + held_.
int DescriptorBudget::moveHigh(int fd) {
  // The limit must be one above the highest number used: with 3 held the number can reach 1027, so
  // 1028 is needed.
  const rlim_t needed = static_cast<rlim_t>(kFirstHighDescriptor) + held_ + 1;
  if (!softLimitAtLeast(needed)) return -1;
  // The original is closed only once the duplicate exists, so after a failure take can still keep
  // fd where it is.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstHighDescriptor);
  if (moved < 0) return -1;
  ::close(fd);
  return moved;
}

int DescriptorBudget::take(int fd, HeldShare share) {
  // With a cap of 4096, Item files are refused from 3584 held on, which leaves 512 places to Kind
  // files. A cap below 8 reserves nothing, as the division gives 0.
  const std::size_t room = share == HeldShare::Item ? cap_ - cap_ / 8 : cap_;
  if (held_ >= room) return -1;
  int kept = moveHigh(fd);
  if (kept < 0) {
    // Descriptor 20 stays in place only if the soft limit is, or can be raised to, at least 20 + 1
    // + 32 = 53.
    if (!softLimitAtLeast(static_cast<rlim_t>(fd) + 1 + kSpareDescriptors)) return -1;
    kept = fd;
  }
  ++held_;
  return kept;
}

std::optional<std::size_t> readOnceAt(const HeldRoot& root, int dirFd, const char* path,
                                      std::vector<char>& buffer, std::size_t offset, ReadEnd end) {
  if (!root.holds()) return readWholeFileAt(dirFd, path, buffer, offset);
  const int fd = openForReadingAt(dirFd, path);
  if (fd < 0) return std::nullopt;
  std::optional<std::size_t> length = preadWholeFile(fd, buffer, offset, end);
  ::close(fd);
  return length;
}

// The descriptor and its budget move together and the source is left with -1, so its destructor
// closes nothing and the place is released once.
HeldFile::HeldFile(HeldFile&& other) noexcept
    : end_(other.end_),
      share_(other.share_),
      path_(other.path_),
      fd_(std::exchange(other.fd_, -1)),
      budget_(std::exchange(other.budget_, nullptr)),
      identity_(other.identity_),
      reopened_(other.reopened_),
      steady_(other.steady_) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    end_ = other.end_;
    share_ = other.share_;
    path_ = other.path_;
    fd_ = std::exchange(other.fd_, -1);
    budget_ = std::exchange(other.budget_, nullptr);
    identity_ = other.identity_;
    reopened_ = other.reopened_;
    steady_ = other.steady_;
  }
  return *this;
}

void HeldFile::letGo() {
  close();
  // The flags describe the last read, and a read that does not hold is neither reopened nor
  // steady.
  reopened_ = false;
  steady_ = false;
}

void HeldFile::close() {
  // Makes a second close harmless: release must run once per descriptor taken, as the unsigned
  // count would wrap below zero.
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  if (budget_ != nullptr) budget_->release();
  budget_ = nullptr;
}

bool HeldFile::stillNamed(int dirFd, const char* path) const {
  // A Fixed path costs no stat. For a Device path that names nothing now, the empty optional never
  // equals identity_, so the file is let go.
  return path_ == HeldPath::Fixed || identityOf(dirFd, path) == identity_;
}

// Takes over fd, which is closed here if the budget refuses it. The root must hold, since its
// budget is used without a test; readAt and readInto check that first.
void HeldFile::hold(int fd, const HeldRoot& root) {
  DescriptorBudget* budget = root.budget();
  const int kept = budget->take(fd, share_);
  if (kept < 0) {
    ::close(fd);
    return;
  }
  fd_ = kept;
  budget_ = budget;
  if (path_ == HeldPath::Fixed) return;
  struct stat info {};
  // Without an identity later reads could not check the path, so the file is not held; close also
  // gives the place back.
  if (::fstat(fd_, &info) != 0) return close();
  identity_ = FileIdentity{info.st_dev, info.st_ino};
}

// read(fd) reads the whole file behind a descriptor from offset 0.
template <typename Read>
bool HeldFile::readThrough(const HeldRoot& root, int dirFd, const char* path, Read&& read) {
  reopened_ = false;
  steady_ = false;
  if (fd_ >= 0) {
    // A failed read through the held descriptor is not final: the path is opened again below and
    // the read starts over from offset 0, replacing what the first attempt left.
    if (stillNamed(dirFd, path) && read(fd_)) {
      steady_ = true;
      return true;
    }
    close();
    // Set before the open, so it stays true even when the path can no longer be opened.
    reopened_ = true;
  }
  const int fd = openForReadingAt(dirFd, path);
  if (fd < 0) return false;
  if (!read(fd)) {
    ::close(fd);
    return false;
  }
  // Holding comes after a successful read, so an unreadable file takes no place in the budget. A
  // refusal there does not fail this read; the next one just opens the path again.
  hold(fd, root);
  return true;
}

std::optional<std::size_t> HeldFile::readAt(const HeldRoot& root, int dirFd, const char* path,
                                            std::vector<char>& buffer, std::size_t offset) {
  if (!root.holds()) {
    letGo();
    return readWholeFileAt(dirFd, path, buffer, offset);
  }
  std::optional<std::size_t> length;
  // The result can be ignored: the lambda may run twice, each run overwrites length, and length
  // stays empty unless the last run succeeded.
  readThrough(root, dirFd, path, [&](int fd) {
    length = preadWholeFile(fd, buffer, offset, end_);
    return length.has_value();
  });
  return length;
}

bool HeldFile::readInto(const HeldRoot& root, const std::string& path, std::string& buffer) {
  if (!root.holds()) {
    letGo();
    return readFileInto(path, buffer);
  }
  return readThrough(root, AT_FDCWD, path.c_str(),
                     [&](int fd) { return preadFileInto(fd, buffer, end_); });
}

}  // namespace vantrel
