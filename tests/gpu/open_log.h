// SPDX-License-Identifier: MIT
#pragma once

// Which files and directories below a tree any process opens, from the
// kernel's inotify open events: a run of the program can be checked to leave
// a device's files alone without tracing it.

#include <map>
#include <set>
#include <string>

namespace vantrel::test {

class OpenLog {
 public:
  // Watches root and every directory below it (links are not followed).
  explicit OpenLog(const std::string& root);
  ~OpenLog();
  OpenLog(const OpenLog&) = delete;
  OpenLog& operator=(const OpenLog&) = delete;

  // The paths opened since the last call, relative to root; an opened
  // directory ends with "/".
  std::set<std::string> take();
  // The same with the number of times each was opened.
  std::map<std::string, int> takeCounts();

 private:
  void watch(const std::string& directory, const std::string& relative);

  int fd_ = -1;
  std::map<int, std::string> watches_;  // watch descriptor -> directory relative to root
};

}  // namespace vantrel::test
