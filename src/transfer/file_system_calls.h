#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/fd.h"
#include "util/termination.h"

namespace zarn {

// The failure of a copy or a name change that a termination signal stopped
// (compare with is()): nothing of it is named, and no line is written for it.
const Error& errInterrupted();

// One thread's turn to change names (NameChangesOneAtATime): the lock, and a
// termination signal held back until the turn ends, so that the signal's
// removal of what is registered sees the names as the turn left them. An
// empty hold holds nothing.
class NameChangeHold {
 public:
  NameChangeHold() = default;
  explicit NameChangeHold(std::recursive_mutex& mutex);
  NameChangeHold(NameChangeHold&&) noexcept;
  NameChangeHold& operator=(NameChangeHold&&) = delete;
  ~NameChangeHold();

  // Whether the process has begun to end by a signal: no name may change
  // now, as the removal under way would not see it.
  bool refused() const;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  std::unique_ptr<TerminationDeferred> deferred_;  // after the lock: let go of first
};

// Every system call a copy or a move makes to look at, fill, flush, name or
// remove a file, and that the creation of their directories makes, handed in
// from the top of the run. The real calls by default; a test derives from it
// to play a file system that refuses some of them, and so reaches every way
// on any machine. Each fails as "OP PATH: reason" with the errno inside; the
// callers word their own messages from errnum().
class FileSystemCalls {
 public:
  FileSystemCalls() = default;
  virtual ~FileSystemCalls() = default;
  FileSystemCalls(const FileSystemCalls&) = default;
  FileSystemCalls& operator=(const FileSystemCalls&) = default;

  // The real calls.
  static const FileSystemCalls& system();

  // stat: follows symbolic links.
  virtual Result<struct stat> stat(const std::string& path) const;
  // lstat: does not follow a symbolic link in the last component.
  virtual Result<struct stat> lstat(const std::string& path) const;
  // fstat ("stat PATH", path naming the open file).
  virtual Result<struct stat> fstat(const Fd& file, const std::string& path) const;
  // open(dir, O_TMPFILE | O_RDWR, mode): an unnamed file in dir ("open DIR").
  virtual Result<Fd> openUnnamed(const std::string& dir, mode_t mode) const;
  // open(path, O_RDWR | O_CREAT | O_EXCL, mode): a new file, never one that
  // exists, nor through a symbolic link.
  virtual Result<Fd> createExclusive(const std::string& path, mode_t mode) const;
  // linkat(file, "", AT_FDCWD, newPath, AT_EMPTY_PATH): names an open file
  // ("link NEW"). Needs a capability many processes lack.
  virtual Error linkOpenFile(const Fd& file, const std::string& newPath) const;
  // linkat(AT_FDCWD, oldPath, AT_FDCWD, newPath, AT_SYMLINK_FOLLOW), never
  // replacing ("link OLD NEW").
  virtual Error link(const std::string& oldPath, const std::string& newPath) const;
  // renameat2(…, RENAME_NOREPLACE) ("rename OLD NEW").
  virtual Error renameNoReplace(const std::string& oldPath, const std::string& newPath) const;
  // rename, which replaces whatever is at newPath ("rename OLD NEW").
  virtual Error rename(const std::string& oldPath, const std::string& newPath) const;
  // unlink ("remove PATH").
  virtual Error unlink(const std::string& path) const;
  // copy_file_range(in, &inOffset, out, nullptr, length, 0), which advances
  // inOffset and out's position by the count copied ("copy_file_range PATH",
  // path naming out). 0 at the end of in.
  virtual Result<std::size_t> copyFileRange(const Fd& in, off_t& inOffset, const Fd& out,
                                            const std::string& path, std::size_t length) const;
  // pread of up to size bytes at offset, retrying EINTR ("read PATH"); 0 only
  // at the end of the file.
  virtual Result<std::size_t> readAt(const Fd& file, const std::string& path, void* buffer, std::size_t size,
                                     off_t offset) const;
  // posix_fadvise(POSIX_FADV_DONTNEED) over the whole file: drops the clean
  // pages the kernel caches for it, so the next read asks the file system
  // ("fadvise PATH"). A file system whose pages are its storage (tmpfs) or
  // that caches nothing keeps what it has and still succeeds.
  virtual Error dropCachedPages(const Fd& file, const std::string& path) const;
  // flock(LOCK_EX), or with LOCK_NB when !wait ("lock PATH"; a lock held by
  // another open file fails with EWOULDBLOCK). Retries EINTR.
  virtual Error lockExclusive(const Fd& file, const std::string& path, bool wait) const;
  // futimens of both the access and the modification time to `when` ("set
  // times PATH", path naming the file). Both: with the access time left out
  // (UTIME_OMIT), exFAT through FUSE was seen to set the modification time
  // to the present instead.
  virtual Error setTimes(const Fd& file, const std::string& path, const struct timespec& when) const;
  // open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK): a file that exists, for
  // writing, never through a symbolic link nor waiting on a FIFO ("open PATH").
  virtual Result<Fd> openExisting(const std::string& path) const;
  // mkdir(path, mode), the umask applying ("mkdir PATH").
  virtual Error mkdir(const std::string& path, mode_t mode) const;
  // write of all size bytes at out's position, retrying EINTR and short
  // writes ("write PATH", path naming out).
  virtual Error write(const Fd& out, const std::string& path, const void* data, std::size_t size) const;
  // fsync of an open file ("sync PATH", path naming the file).
  virtual Error sync(const Fd& file, const std::string& path) const;
  // Opens dir and fsyncs it, making its entries durable ("sync DIR" for either
  // step). Made only through the run's shared flush (NamingLadder::syncDirectory).
  virtual Error syncDirectory(const std::string& dir) const;
  // Every name in dir, "." and ".." excluded, unsorted ("open DIR" or
  // "readdirent DIR").
  virtual Result<std::vector<std::string>> readDirNames(const std::string& dir) const;

  // While the returned hold lives, no other thread's name change through
  // these calls comes between this thread's, and a termination signal waits,
  // so several of them (a claim and the rename over it) are one step. The
  // real calls hold nothing.
  virtual NameChangeHold holdNameChanges() const { return NameChangeHold(); }
};

// Another set of calls with every call that adds, renames or removes a name
// (an exclusive create, mkdir, a link, a rename, an unlink) made one at a
// time: a FUSE file system may give files new inode numbers when names change
// in it at once from several threads (exFAT was seen to), and a source whose
// number changed looks replaced since the walk saw it. The rest (reads,
// writes, flushes, look-ups, opens of what exists) pass straight through.
class NameChangesOneAtATime final : public FileSystemCalls {
 public:
  explicit NameChangesOneAtATime(const FileSystemCalls& inner) : inner_(inner) {}

  Result<struct stat> stat(const std::string& path) const override { return inner_.stat(path); }
  Result<struct stat> lstat(const std::string& path) const override { return inner_.lstat(path); }
  Result<struct stat> fstat(const Fd& file, const std::string& path) const override {
    return inner_.fstat(file, path);
  }
  Result<Fd> openUnnamed(const std::string& dir, mode_t mode) const override {
    return inner_.openUnnamed(dir, mode);
  }
  Result<Fd> createExclusive(const std::string& path, mode_t mode) const override;
  Error linkOpenFile(const Fd& file, const std::string& newPath) const override;
  Error link(const std::string& oldPath, const std::string& newPath) const override;
  Error renameNoReplace(const std::string& oldPath, const std::string& newPath) const override;
  Error rename(const std::string& oldPath, const std::string& newPath) const override;
  Error unlink(const std::string& path) const override;
  Result<std::size_t> copyFileRange(const Fd& in, off_t& inOffset, const Fd& out, const std::string& path,
                                    std::size_t length) const override {
    return inner_.copyFileRange(in, inOffset, out, path, length);
  }
  Result<std::size_t> readAt(const Fd& file, const std::string& path, void* buffer, std::size_t size,
                             off_t offset) const override {
    return inner_.readAt(file, path, buffer, size, offset);
  }
  Error dropCachedPages(const Fd& file, const std::string& path) const override {
    return inner_.dropCachedPages(file, path);
  }
  Error lockExclusive(const Fd& file, const std::string& path, bool wait) const override {
    return inner_.lockExclusive(file, path, wait);
  }
  Error setTimes(const Fd& file, const std::string& path, const struct timespec& when) const override {
    return inner_.setTimes(file, path, when);
  }
  Result<Fd> openExisting(const std::string& path) const override { return inner_.openExisting(path); }
  Error mkdir(const std::string& path, mode_t mode) const override;
  Error write(const Fd& out, const std::string& path, const void* data, std::size_t size) const override {
    return inner_.write(out, path, data, size);
  }
  Error sync(const Fd& file, const std::string& path) const override { return inner_.sync(file, path); }
  Error syncDirectory(const std::string& dir) const override { return inner_.syncDirectory(dir); }
  Result<std::vector<std::string>> readDirNames(const std::string& dir) const override {
    return inner_.readDirNames(dir);
  }

  NameChangeHold holdNameChanges() const override;

 private:
  const FileSystemCalls& inner_;
  mutable std::recursive_mutex nameChange_;
};

}  // namespace zarn
