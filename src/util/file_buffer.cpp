// SPDX-License-Identifier: MIT
#include "util/file_buffer.h"

#include "util/files.h"

namespace vantrel {

bool FileBuffer::readFirstLine(const std::string& path) {
  auto line = readFirstLineInto(path, storage_);
  begin_ = line ? static_cast<std::size_t>(line->data() - storage_.data()) : 0;
  length_ = line ? line->size() : 0;
  return line.has_value();
}

}  // namespace vantrel
