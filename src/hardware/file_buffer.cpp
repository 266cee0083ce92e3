/*
 * Reads the start of a file into storage that is reused from call to call and cuts the first line
 * out of it without copying. readFirstLine builds on readToFirstLineFeed, which fills the storage
 * from its beginning; both then describe the part that counts through begin_ and length_, so each
 * read replaces the previous text. fieldSafe is independent of the buffer and copies its input
 * only when a character has to be replaced.
 */
#include "hardware/file_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/files.h"
#include "util/text.h"

namespace vantrel {

namespace {

constexpr std::size_t kInitialBytes = 4096;

}  // namespace

bool FileBuffer::readToFirstLineFeed(const std::string& path) {
  begin_ = 0;
  length_ = 0;
  const int fd = openForReading(path);
  if (fd < 0) return false;
  std::size_t used = 0;
  bool ok = true;
  while (used < kMaxFileBytes) {
    if (storage_.size() == used) {
      // The loop runs only below kMaxFileBytes, so full storage really grows here and read is not
      // asked for zero bytes, whose result would look like the end of the file.
      storage_.resize(std::min(kMaxFileBytes, std::max(kInitialBytes, storage_.size() * 2)));
    }
    const ssize_t got = ::read(fd, storage_.data() + used, storage_.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // A FIFO without data reads as empty; other errors (a directory gives
      // EISDIR) fail the read unless some bytes arrived first.
      ok = used > 0 || errno == EAGAIN;
      break;
    }
    if (got == 0) break;
    const std::size_t start = used;
    used += static_cast<std::size_t>(got);
    if (std::string_view(storage_.data() + start, used - start).find('\n') !=
        std::string_view::npos) {
      break;
    }
  }
  ::close(fd);
  if (ok) length_ = used;
  return ok;
}

bool FileBuffer::readFirstLine(const std::string& path) {
  // An empty file counts as a failure, while a blank first line succeeds with empty text.
  if (!readToFirstLineFeed(path) || length_ == 0) {
    length_ = 0;
    return false;
  }
  const std::string_view all = text();
  const std::string_view line = trimView(all.substr(0, all.find('\n')));
  begin_ = static_cast<std::size_t>(line.data() - all.data());
  length_ = line.size();
  return true;
}

// The result views either text or scratch, so both must outlive it.
std::string_view fieldSafe(std::string_view text, std::string& scratch) {
  if (text.find_first_of("\t\n\r") == std::string_view::npos) return text;
  scratch.assign(text);
  for (char& c : scratch) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return scratch;
}

}  // namespace vantrel
