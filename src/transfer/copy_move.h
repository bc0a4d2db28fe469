#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "util/error.h"
#include "util/fd.h"

namespace zarn {

// The system calls whose refusal on some file systems sends a copy or a move
// another way. The real calls by default; a test derives from it to refuse
// some and so reach every way on any machine.
class FileSystemCalls {
 public:
  FileSystemCalls() = default;
  virtual ~FileSystemCalls() = default;
  FileSystemCalls(const FileSystemCalls&) = default;
  FileSystemCalls& operator=(const FileSystemCalls&) = default;

  // The real calls.
  static const FileSystemCalls& system();

  // open(dir, O_TMPFILE | O_RDWR, mode): an unnamed file in dir. Fails as
  // "open DIR: reason".
  virtual Result<Fd> openUnnamed(const std::string& dir, mode_t mode) const;
  // The shape of the call each stands for: -1 and errno on failure.
  virtual int linkat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath, int flags) const;
  virtual int renameat2(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath,
                        unsigned flags) const;
  virtual ssize_t copyFileRange(int inFd, off_t* inOffset, int outFd, off_t* outOffset, std::size_t length,
                                unsigned flags) const;
};

// Copies the whole content of the open file `in` (from offset 0, its position
// left as it was; src names it in messages) to a new file dst (0666 less the
// umask), and names it only once it is complete: the bytes go into an unnamed
// file in dst's directory (or, where the file system has none, a hidden
// temporary name there), which is flushed, then linked to dst, then the
// directory is flushed. Never replaces anything: a name taken in the meantime
// fails as "link DST: file exists" (or "rename DST: …" or "open DST: …" where
// the file system has no hard links). Failures come back unchanged: "open …",
// "read SRC: …", "write DST: …", "sync …"; the messages name dst, never the
// temporary file. On any failure nothing is left at dst or under a temporary
// name.
Error copyOpenFile(const Fd& in, const std::string& src, const std::string& dst,
                   const FileSystemCalls& calls = FileSystemCalls::system());

// Renames src to dst without replacing anything at dst; across file systems,
// copies `in` (src, open) as copyOpenFile does and removes src only after the
// copy and its name are durable. Failures: "renamed failed: ", "fallback copy
// failed for SRC, DST: " and "failed to remove source SRC: ", each followed by
// the cause.
Error moveOpenFile(const Fd& in, const std::string& src, const std::string& dst,
                   const FileSystemCalls& calls = FileSystemCalls::system());

}  // namespace zarn
