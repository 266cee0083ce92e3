// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

// Opens of the DRM device nodes, as the kernel's inotify reports them: every
// card and render node of the directory is watched for opens, and the
// directory itself for nodes that appear. inotify reports an open to any
// process that may read the node, without privileges and without waking the
// device. Reading the events never blocks.
class DrmNodeWatch {
 public:
  DrmNodeWatch() = default;
  ~DrmNodeWatch();
  DrmNodeWatch(const DrmNodeWatch&) = delete;
  DrmNodeWatch& operator=(const DrmNodeWatch&) = delete;

  // Which names of the directory are the nodes watched.
  using NodeTest = bool (*)(std::string_view name);

  // Starts watching the directory and its nodes; false when the directory or
  // any node cannot be watched (no permission, too many watches, not there).
  // The nodes are the DRM card and render nodes unless isNode says otherwise.
  bool start(const std::string& directory, NodeTest isNode = nullptr);

  // True while every node is watched: since start, no node that appeared
  // failed to be watched and the directory is still there.
  bool complete() const { return fd_ >= 0 && complete_; }

  // Reads the events queued since the last call. True when a node was opened,
  // a node appeared (it may have been opened before its watch was added) or
  // the kernel dropped events.
  bool takeOpens();

 private:
  bool watchNode(std::string_view name);
  void handleDirectoryEvent(std::uint32_t mask, std::string_view name, bool& opened);

  int fd_ = -1;
  int directoryWatch_ = -1;
  bool complete_ = false;
  std::string directory_;
  NodeTest isNode_ = nullptr;
};

}  // namespace vantrel
