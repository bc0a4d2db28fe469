#pragma once

#include <string>

#include "util/error.h"
#include "util/fd.h"

namespace zarn {

enum class placementStatus {
  free = 0,       // nothing at path: the file goes there
  identical = 1,  // a file with the same content already stands at path
  overLimit = 2,  // _001 to _100 all taken by different content: skip the file
};

struct placement {
  std::string path;
  placementStatus status;
};

// Where src may go without overwriting a different file. Nothing at dest (stat
// fails with ENOENT; a dangling link counts): dest, free, and nothing is read.
// Otherwise src is compared by checksum with dest, then with base_001.ext to
// base_100.ext: the first missing name is free, identical content is reported,
// unreadable candidates count as taken; all taken: dest, overLimit. Failures
// wrap their cause: "stat failed on dest DEST: " or "failed to checksum PATH: "
// (src or dest), then the cause's text.
Result<placement> getUniquePath(const std::string& src, const std::string& dest);
// The same for a source already open as srcFd: its content is read from there
// (from offset 0, the descriptor's position left alone), never by path again.
Result<placement> getUniquePath(const Fd& srcFd, const std::string& src, const std::string& dest);

// The SHA-256 of a file's whole content as 64 lower-case hex digits; the file
// system's error unchanged on failure.
Result<std::string> calculateChecksum(const std::string& path);
// The same for an open file, read from offset 0; path names it in errors.
Result<std::string> calculateChecksum(const Fd& fd, const std::string& path);

}  // namespace zarn
