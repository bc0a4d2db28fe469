#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/fd.h"

namespace zarn {

// Each call fails as "OP PATH: reason", OP being the word in its comment.

// What a file was when it was looked at: which file (device and inode), its
// kind, and what a change of its content changes (size, modification and
// change times). The change time moves with every write, truncation, rename
// onto it or change of its times, and no process can set it back.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t kind = 0;  // the S_IFMT bits
  off_t size = 0;
  struct timespec modified {};
  struct timespec changed {};

  static FileIdentity of(const struct stat& st);
  // The same file: device and inode.
  bool isSameFile(const FileIdentity& other) const;
  // The same file, and nothing of it changed.
  bool isUnchanged(const FileIdentity& now) const;
};

// lstat: does not follow a symbolic link in the last component.
Result<struct stat> lstatPath(const std::string& path);
// stat: follows symbolic links; a dangling link fails with ENOENT.
Result<struct stat> statPath(const std::string& path);

// read: reads up to size bytes, retrying EINTR; returns 0 only at end of file.
Result<std::size_t> readSome(const Fd& fd, const std::string& path, void* buffer, std::size_t size);
// read: reads up to size bytes at offset (the descriptor's position is left
// alone), retrying EINTR; returns 0 only at end of file.
Result<std::size_t> readSomeAt(const Fd& fd, const std::string& path, void* buffer, std::size_t size,
                               off_t offset);
// read: fills the buffer unless end of file comes first; returns the count read.
Result<std::size_t> readFull(const Fd& fd, const std::string& path, void* buffer, std::size_t size);
// write: writes every byte, retrying EINTR and short writes.
Error writeAll(const Fd& fd, const std::string& path, const void* data, std::size_t size);
// sync: fsync of an open file.
Error syncFd(const Fd& fd, const std::string& path);
// sync: opens a directory and flushes it, making its entries durable; a
// failure of either step reads "sync PATH: reason".
Error syncDir(const std::string& path);
// statvfs: the bytes that a writer without privileges may still fill on the
// file system of path.
Result<std::uint64_t> freeBytes(const std::string& path);
// remove: unlinks a file.
Error removeFile(const std::string& path);

// Reads every name of a directory ("." and ".." excluded), unsorted.
// Fails as "open PATH: reason" or "readdirent PATH: reason".
Result<std::vector<std::string>> readDirNames(const std::string& path);

}  // namespace zarn
