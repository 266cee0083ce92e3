// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace vantrel {

// Reads the whole file at path into buffer from offset on with open, read and
// close, growing the buffer when the file does not fit (by at most
// kMaxFileBytes past offset); the buffer never shrinks, so a reused one costs
// no allocation once it is large enough. Returns the number of bytes read, or
// nothing when the file cannot be opened or read (a directory, say).
//
// A read that comes back short and ends in a line feed ends the file: proc
// files hand out their whole text in one read and regular files only come
// short at their end, which saves the read that would return nothing.
// A relative path is taken from the directory dirFd (AT_FDCWD: the working directory).
std::optional<std::size_t> readWholeFileAt(int dirFd, const char* path, std::vector<char>& buffer,
                                           std::size_t offset);

}  // namespace vantrel
