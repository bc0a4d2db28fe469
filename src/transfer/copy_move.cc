// A copy fills an AtomicFile, which names it only once it is whole and
// flushed; a move is a rename without replacing, and across file systems
// such a copy followed by the source's removal. Both name files through the
// run's one NamingLadder.
#include "transfer/copy_move.h"

#include <cerrno>
#include <memory>

#include "util/fs.h"
#include "util/strings.h"

namespace zarn {
namespace {

// Large enough that the read/write loop costs few system calls, small enough
// to keep the process's memory small.
constexpr std::size_t kCopyBufferSize = 1 << 20;

// The most one copy_file_range call is asked for. A signal is handled only
// between calls, so a chunk is kept short enough for Ctrl-C to act at once.
constexpr std::size_t kKernelCopyChunk = std::size_t{16} << 20;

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
    auto n = calls.copyFileRange(in, offset, out, dst, kKernelCopyChunk);
    if (n && *n > 0) {
      continue;
    }
    if (!n && n.error().errnum() == EINTR) {
      continue;
    }
    // 0 normally means end of file, but some file systems report 0 for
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

}  // namespace

Error copyOpenFile(const Fd& in, const std::string& src, const std::string& dst, NamingLadder& ladder) {
  auto file = AtomicFile::create(ladder, dst);
  if (!file) {
    return file.error();
  }
  if (Error e = streamBytes(in, src, file->fd(), dst, ladder.calls())) {
    return e;
  }
  return file->commit();
}

Error moveOpenFile(const Fd& in, const std::string& src, const std::string& dst, NamingLadder& ladder) {
  Error renamed = ladder.renameNoReplace(src, dst);
  if (renamed.ok()) {
    return {};
  }
  if (renamed.errnum() != EXDEV) {
    return Error::wrap("renamed failed", renamed);
  }
  if (Error copied = copyOpenFile(in, src, dst, ladder)) {
    return Error::wrap(strCat("fallback copy failed for ", src, ", ", dst), copied);
  }
  // Only now, with the copy and its name flushed, may the source go.
  if (Error removed = ladder.calls().unlink(src)) {
    return Error::wrap(strCat("failed to remove source ", src), removed);
  }
  return {};
}

}  // namespace zarn
