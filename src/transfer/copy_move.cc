// A copy reaches its name only once it is whole and flushed. The bytes go
// into an unnamed file (O_TMPFILE) in the destination's directory; after the
// file's flush, linkat gives it the destination's name, which never replaces
// anything, and the directory's flush makes that name durable. Whatever stops
// the run before the link leaves nothing behind: an unnamed file vanishes
// with its last descriptor. Where the file system has no unnamed files, a
// hidden temporary name (a leading ".", so no walk takes it) stands in, and
// is renamed without replacing; every failure, and a termination signal,
// removes it.
#include "transfer/copy_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "util/fs.h"
#include "util/path.h"
#include "util/strings.h"
#include "util/termination.h"

namespace zarn {
namespace {

// Large enough that the read/write loop costs few system calls, small enough
// to keep the process's memory small.
constexpr std::size_t kCopyBufferSize = 1 << 20;

// The most one copy_file_range call is asked for. A signal is handled only
// between calls, so a chunk is kept short enough for Ctrl-C to act at once.
constexpr std::size_t kKernelCopyChunk = std::size_t{16} << 20;

// Hidden temporary names are tried with a fresh counter this many times
// before a taken name counts as a failure.
constexpr int kTemporaryNameAttempts = 100;

// Copies all of in, from offset 0, to out at its current offset. A
// copy_file_range failure of any kind (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP, but
// also EFBIG, ENOSPC or EIO) hands over to the read/write loop at the offset
// reached so far: where the kernel only refused, the loop does the work;
// where the file itself is at fault, the loop meets the same fault and
// reports it with the right word, "read SRC" or "write DST".
Error streamBytes(const Fd& in, const std::string& src, const Fd& out, const std::string& dst,
                  const FileSystemCalls& calls) {
  off_t offset = 0;
  for (;;) {
    ssize_t n = calls.copyFileRange(in.get(), &offset, out.get(), nullptr, kKernelCopyChunk, 0);
    if (n > 0) {
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // n == 0 normally means end of file, but some file systems report 0 for
    // files they cannot copy in the kernel; the loop below settles it with
    // one more read.
    break;
  }

  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  for (;;) {
    auto n = readSomeAt(in, src, buffer.get(), kCopyBufferSize, offset);
    if (!n) {
      return n.error();
    }
    if (*n == 0) {
      return {};
    }
    if (Error e = writeAll(out, dst, buffer.get(), *n)) {
      return e;
    }
    offset += static_cast<off_t>(*n);
  }
}

Error writeDurably(const Fd& in, const std::string& src, const Fd& out, const std::string& dst,
                   const FileSystemCalls& calls) {
  if (Error e = streamBytes(in, src, out, dst, calls)) {
    return e;
  }
  return syncFd(out, dst);
}

// An unnamed file in dir, or nullopt where the file system has none.
Result<std::optional<Fd>> openUnnamed(const std::string& dir, const std::string& dst,
                                      const FileSystemCalls& calls) {
  auto fd = calls.openUnnamed(dir, 0666);
  if (fd) {
    return std::optional<Fd>(std::move(*fd));
  }
  int err = fd.error().errnum();
  if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
    return std::optional<Fd>();
  }
  return std::unexpected(Error::fromErrno("open", dst, err));
}

// Links the unnamed file to dst. Linking by descriptor (AT_EMPTY_PATH) needs a
// capability many processes lack, and is then refused with ENOENT; the
// descriptor's /proc entry, followed, names the same file without it.
Error linkUnnamed(const Fd& file, const std::string& dst, const FileSystemCalls& calls) {
  if (calls.linkat(file.get(), "", AT_FDCWD, dst.c_str(), AT_EMPTY_PATH) == 0) {
    return {};
  }
  int err = errno;
  if (err == ENOENT || err == EPERM) {
    std::string procPath = strCat("/proc/self/fd/", std::to_string(file.get()));
    if (calls.linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, dst.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return {};
    }
    err = errno;
  }
  return Error::fromErrno("link", dst, err);
}

Error copyThroughUnnamedFile(const Fd& in, const std::string& src, const Fd& out, const std::string& dst,
                             const FileSystemCalls& calls) {
  if (Error e = writeDurably(in, src, out, dst, calls)) {
    return e;
  }
  return linkUnnamed(out, dst, calls);
}

// A name claimed with an exclusive create, for file systems that refuse both
// the no-replace rename and hard links (exFAT and FAT through FUSE, SMB shares
// without Unix extensions): they still honour O_EXCL, so a name that is taken
// fails the claim, and the empty placeholder, which no other writer opened,
// can then be replaced by a rename. A run killed between the claim and the
// rename leaves that empty file; no file with content is ever replaced.
class claimedName {
 public:
  // Fails as "open PATH: reason"; a taken name as "open PATH: file exists".
  static Result<claimedName> claim(const std::string& path) {
    auto fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd) {
      return std::unexpected(fd.error());
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
      int err = errno;
      static_cast<void>(::unlink(path.c_str()));
      return std::unexpected(Error::fromErrno("stat", path, err));
    }
    return claimedName(path, st.st_dev, st.st_ino);
  }

  // Renames `from` over the placeholder: 0, or the rename's errno after the
  // placeholder was removed while it is still this claim's own (same device
  // and inode).
  int renameOver(const std::string& from) const {
    if (::rename(from.c_str(), path_.c_str()) == 0) {
      return 0;
    }
    int err = errno;
    removeIfStillOurs();
    return err;
  }

 private:
  claimedName(std::string path, dev_t device, ino_t inode)
      : path_(std::move(path)), device_(device), inode_(inode) {}

  void removeIfStillOurs() const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
      static_cast<void>(::unlink(path_.c_str()));
    }
  }

  std::string path_;
  dev_t device_;
  ino_t inode_;
};

// A hidden file created under a fresh name in dst's directory, removed again
// unless it was renamed away.
class temporaryFile {
 public:
  static Result<std::unique_ptr<temporaryFile>> create(const std::string& dir, const std::string& dst) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
      std::string path = joinPath(
          {dir, strCat(".zarn-", std::to_string(::getpid()), "-", std::to_string(counter++), ".tmp")});
      // Registered before it exists, so no moment passes with the file there
      // and a termination signal unaware of it.
      auto guard = std::make_unique<RemoveOnTermination>(path);
      auto fd = openFile(path, O_RDWR | O_CREAT | O_EXCL, 0666);
      if (fd) {
        return std::unique_ptr<temporaryFile>(
            new temporaryFile(std::move(path), std::move(*fd), std::move(guard)));
      }
      if (!fd.error().is(std::errc::file_exists)) {
        return std::unexpected(Error::fromErrno("open", dst, fd.error().errnum()));
      }
    }
    return std::unexpected(Error::fromErrno("open", dst, EEXIST));
  }

  ~temporaryFile() {
    fd_.reset();
    if (!renamed_) {
      static_cast<void>(::unlink(path_.c_str()));
    }
  }
  temporaryFile(const temporaryFile&) = delete;
  temporaryFile& operator=(const temporaryFile&) = delete;

  const Fd& fd() const { return fd_; }

  // Gives the file the name dst without replacing anything: renameat2 with
  // RENAME_NOREPLACE; where the flag is refused, link then unlink; where links
  // are refused too, a rename over a placeholder claimed at dst.
  Error nameAs(const std::string& dst, const FileSystemCalls& calls) {
    if (calls.renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
      renamed_ = true;
      return {};
    }
    int err = errno;
    if (err != EINVAL && err != ENOSYS) {
      return Error::fromErrno("rename", dst, err);
    }
    if (calls.linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, dst.c_str(), 0) == 0) {
      return {};  // the destructor unlinks the temporary name
    }
    err = errno;
    if (err != EPERM && err != EOPNOTSUPP) {
      return Error::fromErrno("link", dst, err);
    }
    auto placeholder = claimedName::claim(dst);
    if (!placeholder) {
      return placeholder.error();
    }
    if (int renameErr = placeholder->renameOver(path_)) {
      return Error::fromErrno("rename", dst, renameErr);
    }
    renamed_ = true;
    return {};
  }

 private:
  temporaryFile(std::string path, Fd fd, std::unique_ptr<RemoveOnTermination> guard)
      : path_(std::move(path)), fd_(std::move(fd)), guard_(std::move(guard)) {}

  std::string path_;
  Fd fd_;
  std::unique_ptr<RemoveOnTermination> guard_;
  bool renamed_ = false;
};

Error copyThroughTemporaryName(const Fd& in, const std::string& src, const std::string& dir,
                               const std::string& dst, const FileSystemCalls& calls) {
  auto temporary = temporaryFile::create(dir, dst);
  if (!temporary) {
    return temporary.error();
  }
  if (Error e = writeDurably(in, src, (*temporary)->fd(), dst, calls)) {
    return e;
  }
  return (*temporary)->nameAs(dst, calls);
}

// rename that never replaces: RENAME_NOREPLACE where the file system has it;
// where it does not (EINVAL, ENOSYS), a rename over a placeholder claimed at
// dst, so a name taken at any moment fails the claim and is left alone.
Error renameNoReplace(const std::string& src, const std::string& dst, const FileSystemCalls& calls) {
  if (calls.renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  int err = errno;
  if (err != EINVAL && err != ENOSYS) {
    return Error::fromErrno("rename", src, dst, err);
  }
  auto placeholder = claimedName::claim(dst);
  if (!placeholder) {
    if (placeholder.error().is(std::errc::file_exists)) {
      return Error::fromErrno("rename", src, dst, EEXIST);
    }
    return placeholder.error();
  }
  if (int renameErr = placeholder->renameOver(src)) {
    return Error::fromErrno("rename", src, dst, renameErr);
  }
  return {};
}

}  // namespace

const FileSystemCalls& FileSystemCalls::system() {
  static const FileSystemCalls calls;
  return calls;
}

Result<Fd> FileSystemCalls::openUnnamed(const std::string& dir, mode_t mode) const {
  return openFile(dir, O_TMPFILE | O_RDWR, mode);
}

int FileSystemCalls::linkat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath,
                            int flags) const {
  return ::linkat(oldDirFd, oldPath, newDirFd, newPath, flags);
}

int FileSystemCalls::renameat2(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath,
                               unsigned flags) const {
  return ::renameat2(oldDirFd, oldPath, newDirFd, newPath, flags);
}

ssize_t FileSystemCalls::copyFileRange(int inFd, off_t* inOffset, int outFd, off_t* outOffset,
                                       std::size_t length, unsigned flags) const {
  return ::copy_file_range(inFd, inOffset, outFd, outOffset, length, flags);
}

Error copyOpenFile(const Fd& in, const std::string& src, const std::string& dst,
                   const FileSystemCalls& calls) {
  const std::string dir = dirPart(dst);
  auto unnamed = openUnnamed(dir, dst, calls);
  if (!unnamed) {
    return unnamed.error();
  }
  const std::optional<Fd>& unnamedFile = *unnamed;
  Error failure = unnamedFile.has_value() ? copyThroughUnnamedFile(in, src, *unnamedFile, dst, calls)
                                          : copyThroughTemporaryName(in, src, dir, dst, calls);
  if (failure) {
    return failure;
  }
  // The new name is durable before a move removes the old one.
  return syncDir(dir);
}

// A rename, or across file systems a copy of `in` and then the source's removal.
Error moveOpenFile(const Fd& in, const std::string& src, const std::string& dst,
                   const FileSystemCalls& calls) {
  Error renamed = renameNoReplace(src, dst, calls);
  if (renamed.ok()) {
    return {};
  }
  if (renamed.errnum() != EXDEV) {
    return Error::wrap("renamed failed", renamed);
  }
  if (Error copied = copyOpenFile(in, src, dst, calls)) {
    return Error::wrap(strCat("fallback copy failed for ", src, ", ", dst), copied);
  }
  // Only now, with the copy and its name flushed, may the source go.
  if (Error removed = removeFile(src)) {
    return Error::wrap(strCat("failed to remove source ", src), removed);
  }
  return {};
}

}  // namespace zarn
