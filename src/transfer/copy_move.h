#pragma once

#include <sys/types.h>

#include <string>

#include "util/error.h"
#include "util/fd.h"

namespace zarn {

// Copies src to a new file dst (0666 less the umask), streaming every byte,
// and names it only once it is complete: the bytes go into an unnamed file in
// dst's directory (or, where the file system has none, a hidden temporary
// name there), which is flushed, then linked to dst, then the directory is
// flushed. Never replaces anything: a name taken in the meantime fails as
// "link DST: file exists" (or "rename DST: …" on the temporary-name path).
// Failures come back unchanged: "open …", "read SRC: …", "write DST: …",
// "sync …"; the messages name dst, never the temporary file. On any failure
// nothing is left at dst or under a temporary name.
Error copyFile(const std::string& src, const std::string& dst);

// copyFile from an already open source: its whole content, from offset 0
// whatever the descriptor's position, which stays as it was.
Error copyOpenFile(const Fd& in, const std::string& src, const std::string& dst);

// Renames src to dst without replacing anything at dst; across file systems,
// copies (as copyOpenFile) and removes src only after the copy and its name
// are durable. Failures: "renamed failed: ", "fallback copy failed for SRC,
// DST: " and "failed to remove source SRC: ", each followed by the cause.
Error moveFile(const std::string& src, const std::string& dst);
Error moveOpenFile(const Fd& in, const std::string& src, const std::string& dst);

// The system calls whose refusal on some file systems sends a copy or a move
// another way. Each has the shape of the call it stands for (-1 and errno on
// failure); tests swap them to reach every way on any machine.
struct fileSystemCalls {
  int (*openUnnamed)(const char* dir, mode_t mode);  // open(dir, O_TMPFILE | O_RDWR, mode)
  int (*linkat)(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath, int flags);
  int (*renameat2)(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath, unsigned flags);
  ssize_t (*copyFileRange)(int inFd, off_t* inOffset, int outFd, off_t* outOffset, size_t length,
                           unsigned flags);
};

// The calls in use: the real ones unless a test has swapped some.
fileSystemCalls& activeFileSystemCalls();

}  // namespace zarn
