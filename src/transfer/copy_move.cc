#include "transfer/copy_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "util/fd.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/strings.h"

namespace zarn {
namespace {

// Large enough that the read/write loop costs few system calls, small enough
// to keep the process far below its memory budget.
constexpr std::size_t copyBufferSize = 1 << 20;

// The most one copy_file_range call is asked for; the kernel caps it anyway.
constexpr std::size_t kernelCopyChunk = std::size_t{1} << 30;

// Copies from the current offset of in to the end, into out at its offset.
// A copy_file_range failure of any kind (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP,
// but also EFBIG, ENOSPC or EIO) hands over to the read/write loop at the
// offsets reached so far: where the kernel only refused, the loop does the
// work; where the file itself is at fault, the loop meets the same fault and
// reports it with the right word, "read SRC" or "write DST".
Error streamBytes(const Fd& in, const std::string& src, const Fd& out, const std::string& dst) {
  for (;;) {
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, kernelCopyChunk, 0);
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

  std::unique_ptr<char[]> buffer(new char[copyBufferSize]);
  for (;;) {
    auto n = readSome(in, src, buffer.get(), copyBufferSize);
    if (!n) {
      return n.error();
    }
    if (*n == 0) {
      return {};
    }
    if (Error e = writeAll(out, dst, buffer.get(), *n)) {
      return e;
    }
  }
}

// Makes the destination's directory entry durable, so that after a power cut
// the new name exists before a move removes the old one. Both the open and
// the flush fail as "sync DIR: reason", like the file's own flush.
Error syncParentDir(const std::string& dst) {
  std::string dir = dirPart(dst);
  auto fd = openFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    return Error::fromErrno("sync", dir, fd.error().errnum());
  }
  return syncFd(*fd, dir);
}

// rename that never replaces: RENAME_NOREPLACE where the file system has it.
// Where it does not (EINVAL, ENOSYS), a plain rename after a last look at the
// name, which narrows the window but cannot close it.
Error renameNoReplace(const std::string& src, const std::string& dst) {
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  int err = errno;
  if (err != EINVAL && err != ENOSYS) {
    return Error::fromErrno("rename", src, dst, err);
  }
  struct stat st {};
  if (::lstat(dst.c_str(), &st) == 0) {
    return Error::fromErrno("rename", src, dst, EEXIST);
  }
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    return Error::fromErrno("rename", src, dst, errno);
  }
  return {};
}

}  // namespace

Error copyFile(const std::string& src, const std::string& dst) {
  auto in = openFile(src, O_RDONLY);
  if (!in) {
    return in.error();
  }
  // O_EXCL in place of O_TRUNC: whatever took the name since placement looked
  // (a file, or a link that would redirect the write) is left alone.
  auto out = openFile(dst, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (!out) {
    return out.error();
  }
  Error failure = streamBytes(*in, src, *out, dst);
  if (failure.ok()) {
    failure = syncFd(*out, dst);
  }
  out->reset();
  in->reset();
  if (failure.ok()) {
    failure = syncParentDir(dst);
  }
  return failure;
}

Error moveFile(const std::string& src, const std::string& dst) {
  Error renamed = renameNoReplace(src, dst);
  if (renamed.ok()) {
    return {};
  }
  if (renamed.errnum() != EXDEV) {
    return Error::wrap("renamed failed", renamed);
  }
  if (Error copied = copyFile(src, dst)) {
    return Error::wrap(strCat("fallback copy failed for ", src, ", ", dst), copied);
  }
  // Only now, with the copy and its name flushed, may the source go.
  if (Error removed = removeFile(src)) {
    return Error::wrap(strCat("failed to remove source ", src), removed);
  }
  return {};
}

}  // namespace zarn
