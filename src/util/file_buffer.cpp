// SPDX-License-Identifier: MIT
#include "util/file_buffer.h"

#include "util/files.h"
#include "util/text.h"

namespace vantrel {

bool FileBuffer::readFirstLine(const std::string& path) {
  // The view points into storage_, so the pointer difference is where the trimmed line starts: "
  // 12\n" gives begin_ 2 and length_ 2.
  auto line = readFirstLineInto(path, storage_);
  begin_ = line ? static_cast<std::size_t>(line->data() - storage_.data()) : 0;
  length_ = line ? line->size() : 0;
  return line.has_value();
}

bool FileBuffer::readFirstLine(const HeldRoot& root, const std::string& path, HeldFile& file) {
  if (!root.holds()) {
    // A descriptor kept under a root that did hold goes back to its budget here.
    file.close();
    return readFirstLine(path);
  }
  // Unlike the plain path this reads the whole file, so the cut at the line feed is left to
  // takeFirstLine.
  return takeFirstLine(file.readInto(root, path, storage_));
}

bool FileBuffer::takeFirstLine(bool read) {
  begin_ = 0;
  length_ = 0;
  if (!read || storage_.empty()) return false;
  const std::string_view content = storage_;
  // Without a line feed find gives npos and substr takes all the content.
  const std::string_view line = trimView(content.substr(0, content.find('\n')));
  begin_ = static_cast<std::size_t>(line.data() - storage_.data());
  length_ = line.size();
  return true;
}

UptimeFile::UptimeFile(const std::string& procRoot) : path_(joinPath(procRoot, "uptime")) {}

std::string UptimeFile::read(const HeldRoot& procRoot) {
  return line_.readFirstLine(procRoot, path_, file_) ? parseUptime(line_.text()) : "0";
}

}  // namespace vantrel
