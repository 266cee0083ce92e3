// SPDX-License-Identifier: MIT
#include "open_log.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vantrel::test {

// Records which paths below a directory tree get opened, using one non-blocking inotify
// descriptor. The constructor watches the root and descends through its subdirectories, filling
// watches_ with the relative prefix of each watch descriptor. Draining the queue joins that prefix
// to the name in an event, so each call reports the opens since the previous drain. Directories
// created after construction get no watch.
OpenLog::OpenLog(const std::string& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
  watch(root, "");
}

OpenLog::~OpenLog() {
  ::close(fd_);
}

void OpenLog::watch(const std::string& directory, const std::string& relative) {
  const int wd = ::inotify_add_watch(fd_, directory.c_str(), IN_OPEN | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0) throw std::runtime_error("inotify watch " + directory + ": " + std::strerror(errno));
  watches_[wd] = relative;
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // A symbolic link has its own d_type, so it is skipped here and the recursion cannot loop
    // through links.
    if (name == "." || name == ".." || entry->d_type != DT_DIR) continue;
    watch(directory + "/" + name, relative + name + "/");
  }
  ::closedir(dir);
  take();  // the listing above is no open of the program's
}

std::set<std::string> OpenLog::take() {
  std::set<std::string> opened;
  for (const auto& [path, times] : takeCounts()) opened.insert(path);
  return opened;
}

std::map<std::string, int> OpenLog::takeCounts() {
  std::map<std::string, int> opened;
  alignas(inotify_event) char buffer[64 * 1024];
  while (true) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    // With IN_NONBLOCK an empty queue makes read fail instead of wait, which ends the drain.
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Events vary in length: a fixed header plus len bytes of padded name. Advancing before the
      // checks below lets them continue without reading the same event again.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      auto found = watches_.find(event->wd);
      if (found == watches_.end() || !(event->mask & IN_OPEN)) continue;
      const std::string name = event->len ? std::string(event->name) : std::string();
      if (name.empty()) continue;  // a directory's own event; its parent's names it
      ++opened[found->second + name + ((event->mask & IN_ISDIR) ? "/" : "")];
    }
  }
  return opened;
}

}  // namespace vantrel::test
