// SPDX-License-Identifier: MIT
#include "util/file_buffer.h"

#include "util/files.h"
#include "util/text.h"

namespace vantrel {

bool FileBuffer::readFirstLine(const std::string& path) {
  auto line = readFirstLineInto(path, storage_);
  begin_ = line ? static_cast<std::size_t>(line->data() - storage_.data()) : 0;
  length_ = line ? line->size() : 0;
  return line.has_value();
}

std::string_view fieldSafe(std::string_view text, std::string& scratch) {
  if (text.find_first_of("\t\n\r") == std::string_view::npos) return text;
  scratch.assign(text);
  for (char& c : scratch) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return scratch;
}

}  // namespace vantrel
