// SPDX-License-Identifier: MIT
#include "util/held_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <utility>

namespace vantrel {

namespace {

// The magic numbers fstatfs reports for the two kernel file systems.
constexpr long kProcSuperMagic = 0x9fa0;
constexpr long kSysfsMagic = 0x62656572;

// Descriptors kept free beside the held ones, for what a request opens and
// closes (a directory listing, a status file, the mount table, the GPU
// library and its files).
constexpr rlim_t kSpareDescriptors = 32;
// The soft limit grows in steps of this, so that thousands of processes cost
// a few dozen setrlimit calls, not one each.
constexpr rlim_t kLimitStep = 64;

// The descriptor limits as last seen, and the soft one as last set: one pair
// per process, like the descriptors they bound. Read at the first question,
// so that a reader at its hard limit asks the kernel no more.
struct DescriptorLimits {
  bool known = false;
  rlimit limits{};
};

DescriptorLimits& descriptorLimits() {
  static DescriptorLimits limits;
  return limits;
}

bool beyond(rlim_t needed, rlim_t limit) {
  return limit != RLIM_INFINITY && needed > limit;
}

// Whether descriptor fd may stay open with the spare descriptors still free
// above it (descriptors are handed out lowest first, so fd + 1 bounds the
// number open), raising the soft limit towards the hard one when not.
bool roomToHold(int fd) {
  const rlim_t needed = static_cast<rlim_t>(fd) + 1 + kSpareDescriptors;
  DescriptorLimits& known = descriptorLimits();
  if (!known.known) {
    if (::getrlimit(RLIMIT_NOFILE, &known.limits) != 0) return false;
    known.known = true;
  }
  if (!beyond(needed, known.limits.rlim_cur)) return true;
  if (beyond(needed, known.limits.rlim_max)) return false;
  rlimit raised = known.limits;
  raised.rlim_cur =
      beyond(needed + kLimitStep, raised.rlim_max) ? raised.rlim_max : needed + kLimitStep;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return false;
  known.limits = raised;
  return true;
}

ReadEnd endOf(Hold hold) {
  return hold == Hold::OneRecord ? ReadEnd::FirstShortRead : ReadEnd::EndOfFile;
}

}  // namespace

bool isKernelFileSystem(const std::string& root) {
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct statfs info {};
  const bool known = ::fstatfs(fd, &info) == 0;
  ::close(fd);
  return known && (info.f_type == kProcSuperMagic || info.f_type == kSysfsMagic);
}

Hold HoldRule::choose(const std::string& root, Hold hold) {
  if (!allowed_) return Hold::No;
  if (!checked_) {
    checked_ = true;
    kernel_ = isKernelFileSystem(root);
  }
  return kernel_ ? hold : Hold::No;
}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), reopened_(other.reopened_) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    reopened_ = other.reopened_;
  }
  return *this;
}

void HeldFile::letGo() {
  close();
  reopened_ = false;
}

void HeldFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// read(fd) reads the whole file behind a descriptor from offset 0.
template <typename Read>
bool HeldFile::readThrough(int dirFd, const char* path, bool keep, Read&& read) {
  reopened_ = false;
  if (fd_ >= 0) {
    if (read(fd_)) return true;
    close();
    reopened_ = true;
  }
  const int fd = openForReadingAt(dirFd, path);
  if (fd < 0) return false;
  const bool ok = read(fd);
  if (ok && keep && roomToHold(fd)) {
    fd_ = fd;
  } else {
    ::close(fd);
  }
  return ok;
}

std::optional<std::size_t> HeldFile::readAt(int dirFd, const char* path, std::vector<char>& buffer,
                                            std::size_t offset, Hold hold, bool keep) {
  if (hold == Hold::No) {
    letGo();
    return readWholeFileAt(dirFd, path, buffer, offset);
  }
  std::optional<std::size_t> length;
  readThrough(dirFd, path, keep, [&](int fd) {
    length = preadWholeFile(fd, buffer, offset, endOf(hold));
    return length.has_value();
  });
  return length;
}

bool HeldFile::readInto(const std::string& path, std::string& buffer, Hold hold) {
  if (hold == Hold::No) {
    letGo();
    return readFileInto(path, buffer);
  }
  return readThrough(AT_FDCWD, path.c_str(), true,
                     [&](int fd) { return preadFileInto(fd, buffer, endOf(hold)); });
}

}  // namespace vantrel
