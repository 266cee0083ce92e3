// SPDX-License-Identifier: MIT
#include "gpu/drm_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

#include "gpu/drm_nodes.h"
#include "util/files.h"

namespace vantrel {

namespace {

// Boils the inotify queue down to one answer: whether a DRM node may have been opened since the
// last call. start() creates one non-blocking descriptor and puts a watch on the directory and on
// each node found there. takeOpens() later drains that queue, and handleDirectoryEvent() extends
// the watches to nodes that appear. Once start() has its descriptor, complete_ can only drop to
// false, so a node missed once leaves the watch incomplete for good.
constexpr std::uint32_t kNodeEvents = IN_OPEN;
constexpr std::uint32_t kDirectoryEvents =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The directory itself is gone, renamed or unmounted: nodes that appear
// later can no longer be seen.
constexpr std::uint32_t kDirectoryLost = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

}  // namespace

DrmNodeWatch::~DrmNodeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool DrmNodeWatch::start(const std::string& directory, NodeTest isNode) {
  if (fd_ >= 0) return complete();
  directory_ = directory;
  isNode_ = isNode ? isNode : isDrmDeviceNode;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return false;
  // The directory first, so that a node appearing while the nodes are
  // listed is reported.
  directoryWatch_ = ::inotify_add_watch(fd_, directory_.c_str(), kDirectoryEvents);
  complete_ = directoryWatch_ >= 0;
  if (!complete_) return false;
  for (const std::string& name : listDirectory(directory_)) {
    if (isNode_(name) && !watchNode(name)) complete_ = false;
  }
  return complete_;
}

bool DrmNodeWatch::watchNode(std::string_view name) {
  return ::inotify_add_watch(fd_, joinPath(directory_, name).c_str(), kNodeEvents) >= 0;
}

void DrmNodeWatch::handleDirectoryEvent(std::uint32_t mask, std::string_view name, bool& opened) {
  if (mask & kDirectoryLost) {
    complete_ = false;
    return;
  }
  if ((mask & (IN_CREATE | IN_MOVED_TO)) && isNode_(name)) {
    opened = true;
    if (!watchNode(name)) complete_ = false;
  }
}

bool DrmNodeWatch::takeOpens() {
  if (fd_ < 0) return false;
  bool opened = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got <= 0) break;  // EAGAIN once the queue is empty
    const auto size = static_cast<std::size_t>(got);
    // One read can return several events of varying length. With 48 bytes read, a 16-byte header
    // with len 16 moves at to 32, and a second header with len 0 moves it to 48, which ends the
    // loop.
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const std::size_t nameAt = at + sizeof event;
      at = nameAt + event.len;
      if (at > size) break;
      // The kernel pads the name with zero bytes.
      const std::string_view name(buffer + nameAt, ::strnlen(buffer + nameAt, event.len));
      if (event.mask & IN_Q_OVERFLOW) {
        opened = true;
      } else if (event.wd == directoryWatch_) {
        handleDirectoryEvent(event.mask, name, opened);
      } else if (event.mask & IN_OPEN) {
        // Deleting a node queues IN_IGNORED on its watch, which must not count as an open.
        opened = true;
      }
    }
  }
  return opened;
}

}  // namespace vantrel
