/*
 * Wraps file system calls so that a failure carries the operation, the path and errno. Nothing is
 * remembered between calls: a descriptor passed in stays the caller's, and one opened here is
 * closed before the return. readFull is built on readSome, and syncDir on openFile and syncFd.
 * FileIdentity condenses a stat result so that two looks at a file can be compared later.
 */
#include "util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace zarn {

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
  // The mask drops the permission bits from the kind; a chmod still shows, through the change
  // time.
  return {st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT), st.st_size, st.st_mtim, st.st_ctim};
}

bool FileIdentity::isSameFile(const FileIdentity& other) const {
  return device == other.device && inode == other.inode;
}

bool FileIdentity::isUnchanged(const FileIdentity& now) const {
  // A rewrite of equal length leaves the size alike, so both times must match as well, down to the
  // nanosecond.
  return isSameFile(now) && kind == now.kind && size == now.size && sameTime(modified, now.modified) &&
         sameTime(changed, now.changed);
}

Result<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(Error::fromErrno("lstat", path, errno));
  }
  return st;
}

Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(Error::fromErrno("stat", path, errno));
  }
  return st;
}

Result<std::size_t> readSome(const Fd& fd, const std::string& path, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, size);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(Error::fromErrno("read", path, errno));
    }
  }
}

Result<std::size_t> readSomeAt(const Fd& fd, const std::string& path, void* buffer, std::size_t size,
                               off_t offset) {
  for (;;) {
    // A retry after EINTR starts at the same offset, as no position has moved. The descriptor must
    // be seekable: pread fails on a pipe.
    ssize_t n = ::pread(fd.get(), buffer, size, offset);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(Error::fromErrno("read", path, errno));
    }
  }
}

Result<std::size_t> readFull(const Fd& fd, const std::string& path, void* buffer, std::size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t total = 0;
  while (total < size) {
    // At least one byte is asked for here, so a 0 from readSome can only mean end of file.
    auto n = readSome(fd, path, bytes + total, size - total);
    if (!n) {
      return n;
    }
    if (*n == 0) {
      break;
    }
    total += *n;
  }
  // A short total is a success, which the caller must compare with size: asking 10 bytes of a
  // 7-byte file gives 7.
  return total;
}

Error writeAll(const Fd& fd, const std::string& path, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd.get(), bytes, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::fromErrno("write", path, errno);
    }
    // After a short write the rest goes out next: 60 of 100 bytes taken leaves 40, starting at
    // byte 60. On a later failure the bytes already written stay in the file.
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Error syncFd(const Fd& fd, const std::string& path) {
  if (::fsync(fd.get()) != 0) {
    return Error::fromErrno("sync", path, errno);
  }
  return {};
}

Error syncDir(const std::string& path) {
  auto dir = openFile(path, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    // Rebuilt from the errno because openFile's own text would begin with "open".
    return Error::fromErrno("sync", path, dir.error().errnum());
  }
  return syncFd(*dir, path);
}

Result<std::uint64_t> freeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return std::unexpected(Error::fromErrno("statvfs", path, errno));
  }
  // f_bavail counts blocks of f_frsize bytes, so 1000 blocks of 4096 give 4096000. The cast comes
  // first to make the product 64 bits wide.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    return Error::fromErrno("remove", path, errno);
  }
  return {};
}

namespace {
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
}  // namespace

Result<std::vector<std::string>> readDirNames(const std::string& path) {
  auto fd = openFile(path, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  // fdopendir takes the descriptor over only when it succeeds; until the release below, fd still
  // closes it. Leaving both as owners would close it twice.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd->get()));
  if (!dir) {
    return std::unexpected(Error::fromErrno("open", path, errno));
  }
  fd->release();  // now owned by dir

  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // it must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());  // NOLINT(concurrency-mt-unsafe): one stream per thread
    if (entry == nullptr) {
      if (errno != 0) {
        return std::unexpected(Error::fromErrno("readdirent", path, errno));
      }
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") {
      continue;
    }
    // The name is copied because the next readdir may overwrite the entry.
    names.emplace_back(name);
  }
  return names;
}

}  // namespace zarn
