/*
 * Turns each file operation of a copy or move into one system call or one helper from util, and a
 * failure into an Error that carries the errno and the path. The base class keeps no state, so one
 * shared instance serves every caller. A second class wraps another set of calls: its
 * name-changing calls first take a hold, which is a shared recursive mutex plus a deferred
 * termination signal, then ask whether the process is already ending, and only then forward to the
 * wrapped set. A refused call returns the interrupted sentinel and leaves the file system
 * untouched.
 */
#include "transfer/file_system_calls.h"

#include "util/termination.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fs.h"

namespace zarn {

const FileSystemCalls& FileSystemCalls::system() {
  static const FileSystemCalls calls;
  return calls;
}

Result<struct stat> FileSystemCalls::stat(const std::string& path) const {
  return statPath(path);
}

Result<struct stat> FileSystemCalls::lstat(const std::string& path) const {
  return lstatPath(path);
}

Result<struct stat> FileSystemCalls::fstat(const Fd& file, const std::string& path) const {
  // The descriptor decides which file is examined; path only words the error, so a rename in the
  // meantime does not change the answer.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return std::unexpected(Error::fromErrno("stat", path, errno));
  }
  return st;
}

Result<Fd> FileSystemCalls::openUnnamed(const std::string& dir, mode_t mode) const {
  // O_EXCL is left out on purpose: with O_TMPFILE it would forbid giving the file a name later,
  // and linkOpenFile could not work on it.
  return openFile(dir, O_TMPFILE | O_RDWR, mode);
}

Result<Fd> FileSystemCalls::createExclusive(const std::string& path, mode_t mode) const {
  // O_CREAT with O_EXCL makes the check and the creation one step, so of two callers racing for a
  // name one gets the file and the other EEXIST.
  return openFile(path, O_RDWR | O_CREAT | O_EXCL, mode);
}

Error FileSystemCalls::linkOpenFile(const Fd& file, const std::string& newPath) const {
  if (::linkat(file.get(), "", AT_FDCWD, newPath.c_str(), AT_EMPTY_PATH) != 0) {
    return Error::fromErrno("link", newPath, errno);
  }
  return {};
}

Error FileSystemCalls::link(const std::string& oldPath, const std::string& newPath) const {
  if (::linkat(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return Error::fromErrno("link", oldPath, newPath, errno);
  }
  return {};
}

Error FileSystemCalls::renameNoReplace(const std::string& oldPath, const std::string& newPath) const {
  if (::renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) != 0) {
    return Error::fromErrno("rename", oldPath, newPath, errno);
  }
  return {};
}

Error FileSystemCalls::rename(const std::string& oldPath, const std::string& newPath) const {
  if (::rename(oldPath.c_str(), newPath.c_str()) != 0) {
    return Error::fromErrno("rename", oldPath, newPath, errno);
  }
  return {};
}

Error FileSystemCalls::unlink(const std::string& path) const {
  return removeFile(path);
}

Result<std::size_t> FileSystemCalls::copyFileRange(const Fd& in, off_t& inOffset, const Fd& out,
                                                   const std::string& path, std::size_t length) const {
  // Passing &inOffset leaves in's own file position alone, while the null pointer makes out's
  // position advance. One call may copy less than asked: from offset 0 with length 100, a result
  // of 40 leaves inOffset at 40, and the caller has to call again for the rest.
  ssize_t n = ::copy_file_range(in.get(), &inOffset, out.get(), nullptr, length, 0);
  if (n < 0) {
    return std::unexpected(Error::fromErrno("copy_file_range", path, errno));
  }
  return static_cast<std::size_t>(n);
}

Result<std::size_t> FileSystemCalls::readAt(const Fd& file, const std::string& path, void* buffer,
                                            std::size_t size, off_t offset) const {
  return readSomeAt(file, path, buffer, size, offset);
}

Error FileSystemCalls::dropCachedPages(const Fd& file, const std::string& path) const {
  // posix_fadvise returns its error rather than setting errno.
  if (int err = ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED); err != 0) {
    return Error::fromErrno("fadvise", path, err);
  }
  return {};
}

Error FileSystemCalls::lockExclusive(const Fd& file, const std::string& path, bool wait) const {
  const int operation = LOCK_EX | (wait ? 0 : LOCK_NB);
  while (::flock(file.get(), operation) != 0) {
    // Only an interrupted wait is tried again. Without wait, a lock held elsewhere gives
    // EWOULDBLOCK, which leaves the loop at once as an error.
    if (errno != EINTR) {
      return Error::fromErrno("lock", path, errno);
    }
  }
  return {};
}

Error FileSystemCalls::setTimes(const Fd& file, const std::string& path, const struct timespec& when) const {
  const struct timespec times[2] = {when, when};
  if (::futimens(file.get(), times) != 0) {
    return Error::fromErrno("set times", path, errno);
  }
  return {};
}

Result<Fd> FileSystemCalls::openExisting(const std::string& path) const {
  return openFile(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
}

Error FileSystemCalls::mkdir(const std::string& path, mode_t mode) const {
  if (::mkdir(path.c_str(), mode) != 0) {
    return Error::fromErrno("mkdir", path, errno);
  }
  return {};
}

Error FileSystemCalls::write(const Fd& out, const std::string& path, const void* data,
                             std::size_t size) const {
  return writeAll(out, path, data, size);
}

Error FileSystemCalls::sync(const Fd& file, const std::string& path) const {
  return syncFd(file, path);
}

Error FileSystemCalls::syncDirectory(const std::string& dir) const {
  return syncDir(dir);
}

Result<std::vector<std::string>> FileSystemCalls::readDirNames(const std::string& dir) const {
  // The qualification matters: a bare readDirNames would find this member and call itself without
  // end.
  return zarn::readDirNames(dir);
}

const Error& errInterrupted() {
  static const Error kInterrupted = Error::sentinel("interrupted");
  return kInterrupted;
}

NameChangeHold::NameChangeHold(std::recursive_mutex& mutex)
    : lock_(mutex), deferred_(std::make_unique<TerminationDeferred>()) {}

NameChangeHold::NameChangeHold(NameChangeHold&&) noexcept = default;
NameChangeHold::~NameChangeHold() = default;

bool NameChangeHold::refused() const {
  // An empty or moved-from hold has no deferral and so never refuses. A real one asks after the
  // mutex is taken, so a signal that arrived while this thread queued for its turn is noticed.
  return deferred_ && terminationUnderWay();
}

NameChangeHold NameChangesOneAtATime::holdNameChanges() const {
  // The mutex is recursive, so the thread that keeps this hold can still make the calls below,
  // each taking its own hold inside. The hold has to end on the thread that took it, as the mutex
  // belongs to that thread.
  return NameChangeHold(nameChange_);
}

Result<Fd> NameChangesOneAtATime::createExclusive(const std::string& path, mode_t mode) const {
  // The hold lasts until the inner call has returned, and covers the creation of the name but not
  // later writes to the descriptor.
  const NameChangeHold hold(nameChange_);
  if (hold.refused()) {
    return std::unexpected(errInterrupted());
  }
  return inner_.createExclusive(path, mode);
}

Error NameChangesOneAtATime::mkdir(const std::string& path, mode_t mode) const {
  const NameChangeHold hold(nameChange_);
  return hold.refused() ? errInterrupted() : inner_.mkdir(path, mode);
}

Error NameChangesOneAtATime::linkOpenFile(const Fd& file, const std::string& newPath) const {
  const NameChangeHold hold(nameChange_);
  return hold.refused() ? errInterrupted() : inner_.linkOpenFile(file, newPath);
}

Error NameChangesOneAtATime::link(const std::string& oldPath, const std::string& newPath) const {
  const NameChangeHold hold(nameChange_);
  return hold.refused() ? errInterrupted() : inner_.link(oldPath, newPath);
}

Error NameChangesOneAtATime::renameNoReplace(const std::string& oldPath, const std::string& newPath) const {
  const NameChangeHold hold(nameChange_);
  return hold.refused() ? errInterrupted() : inner_.renameNoReplace(oldPath, newPath);
}

Error NameChangesOneAtATime::rename(const std::string& oldPath, const std::string& newPath) const {
  const NameChangeHold hold(nameChange_);
  return hold.refused() ? errInterrupted() : inner_.rename(oldPath, newPath);
}

Error NameChangesOneAtATime::unlink(const std::string& path) const {
  const NameChangeHold hold(nameChange_);
  return hold.refused() ? errInterrupted() : inner_.unlink(path);
}

}  // namespace zarn
