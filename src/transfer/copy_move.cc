// A copy fills an AtomicFile, which names it only once it is whole and
// flushed (and, when asked, read back and found equal to what was read from
// the source); a move is a rename without replacing, and across file systems
// such a copy followed by the source's removal. Both name files through the
// run's one NamingLadder.
#include "transfer/copy_move.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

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

// SHA-256 over bytes handed to it piece by piece.
class contentDigest {
 public:
  using value = std::array<unsigned char, EVP_MAX_MD_SIZE>;

  contentDigest() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }

  void add(const char* bytes, std::size_t size) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes, size) == 1;
  }

  // The digest of everything added; none when OpenSSL failed along the way.
  std::optional<value> finish() {
    value digest{};
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1) {
      return std::nullopt;
    }
    return digest;
  }

 private:
  struct ctxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, ctxFree> ctx_;
  bool ok_ = false;
};

Error digestFailure() {
  return Error::make("sha-256 digest failed");
}

// Copies all of in, from offset 0, to out at its current offset, adding every
// byte to `digest` when there is one; then the kernel's copy is not used,
// since its bytes never pass through this process. Returns the count copied.
// A copy_file_range failure of any kind (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP,
// but also EFBIG, ENOSPC or EIO) hands over to the read/write loop at the
// offset reached so far: where the kernel only refused, the loop does the
// work; where the file itself is at fault, the loop meets the same fault and
// reports it with the right word, "read SRC" or "write DST". Each chunk
// written is told to `progress`.
Result<off_t> streamBytes(const Fd& in, const std::string& src, const Fd& out, const std::string& dst,
                          const FileSystemCalls& calls, contentDigest* digest,
                          const copyProgressHook& progress) {
  off_t offset = 0;
  while (digest == nullptr && !terminationBegun()) {
    auto n = calls.copyFileRange(in, offset, out, dst, kKernelCopyChunk);
    if (n && *n > 0) {
      if (progress) {
        progress(*n);
      }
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
    if (terminationBegun()) {
      return std::unexpected(errInterrupted());
    }
    auto n = calls.readAt(in, src, buffer.get(), kCopyBufferSize, offset);
    if (!n) {
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      return offset;
    }
    if (digest != nullptr) {
      digest->add(buffer.get(), *n);
    }
    if (Error e = calls.write(out, dst, buffer.get(), *n)) {
      return std::unexpected(e);
    }
    if (progress) {
      progress(*n);
    }
    offset += static_cast<off_t>(*n);
  }
}

Error sourceChanged(const std::string& src, std::string_view doing) {
  return Error::make(strCat(src, " changed while being ", doing));
}

// The source as its path shows it, without following a link, and as its
// descriptor does: both must be the file opened, unchanged. A path that names
// nothing any more is no change of the file opened: a rename or removal that
// follows fails on its own, and a copy holds the bytes that were examined.
Error checkUnchanged(const openedSource& src, const FileSystemCalls& calls, std::string_view doing) {
  auto byPath = calls.lstat(src.path);
  if (!byPath) {
    return byPath.error().is(std::errc::no_such_file_or_directory) ? Error() : byPath.error();
  }
  auto byDescriptor = calls.fstat(src.fd, src.path);
  if (!byDescriptor) {
    return byDescriptor.error();
  }
  if (!src.opened.isUnchanged(FileIdentity::of(*byPath)) ||
      !src.opened.isUnchanged(FileIdentity::of(*byDescriptor))) {
    return sourceChanged(src.path, doing);
  }
  return {};
}

// The copy's own pages are dropped first, so the read comes from the file
// system rather than from what this process just wrote into the cache. Where
// nothing can be dropped (tmpfs, a FUSE file system that caches nothing, a
// refusal) the read serves what the file system has, which is the file.
Error readBack(const Fd& copy, const std::string& dst, const FileSystemCalls& calls,
               const contentDigest::value& expected) {
  static_cast<void>(calls.dropCachedPages(copy, dst));
  contentDigest digest;
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  off_t offset = 0;
  for (;;) {
    auto n = calls.readAt(copy, dst, buffer.get(), kCopyBufferSize, offset);
    if (!n) {
      return n.error();
    }
    if (*n == 0) {
      break;
    }
    digest.add(buffer.get(), *n);
    offset += static_cast<off_t>(*n);
  }
  auto found = digest.finish();
  if (!found) {
    return digestFailure();
  }
  if (*found != expected) {
    return Error::make(strCat("verify ", dst, ": content differs"));
  }
  return {};
}

Error verifyCopy(AtomicFile& file, const std::string& dst, const FileSystemCalls& calls,
                 contentDigest& source) {
  auto expected = source.finish();
  if (!expected) {
    return digestFailure();
  }
  if (Error e = file.flush()) {
    return e;
  }
  return readBack(file.fd(), dst, calls, *expected);
}

}  // namespace

Result<landedFile> copyToNewName(const openedSource& src, const std::string& dst, NamingLadder& ladder,
                                 copyCheck check, const copyProgressHook& progress) {
  auto file = AtomicFile::create(ladder, dst);
  if (!file) {
    return std::unexpected(file.error());
  }
  std::optional<contentDigest> digest;
  if (check == copyCheck::readBack) {
    digest.emplace();
  }
  auto copied =
      streamBytes(src.fd, src.path, file->fd(), dst, ladder.calls(), digest ? &*digest : nullptr, progress);
  if (!copied) {
    return std::unexpected(copied.error());
  }
  // Failing from here on drops the unnamed or temporary file: the copy never had the name.
  if (Error e = digest ? verifyCopy(*file, dst, ladder.calls(), *digest) : file->flush()) {
    return std::unexpected(e);
  }
  if (terminationBegun()) {
    return std::unexpected(errInterrupted());
  }
  // Checked after the flush, the longest step, right before the name is given.
  if (*copied != src.opened.size) {
    return std::unexpected(sourceChanged(src.path, "copied"));
  }
  if (Error e = checkUnchanged(src, ladder.calls(), "copied")) {
    return std::unexpected(e);
  }
  // Taken before the name is given: the file named is this one, whatever
  // may take the name afterwards.
  auto identity = ladder.calls().fstat(file->fd(), dst);
  if (!identity) {
    return std::unexpected(identity.error());
  }
  if (Error e = file->commit()) {
    return std::unexpected(e);
  }
  return landedFile{landedFile::way::copied, identity->st_dev, identity->st_ino};
}

Error copyOpenFile(const openedSource& src, const std::string& dst, NamingLadder& ladder, copyCheck check) {
  auto landed = copyToNewName(src, dst, ladder, check);
  return landed ? Error() : landed.error();
}

namespace {

// A rename that took another file than the one opened (one put at the path
// between the check and the rename) puts it back. The rename itself moves the
// change time, so only the rest is compared.
Error checkRenamedFile(const openedSource& src, const std::string& dst, NamingLadder& ladder) {
  auto moved = ladder.calls().lstat(dst);
  if (moved) {
    FileIdentity now = FileIdentity::of(*moved);
    now.changed = src.opened.changed;
    if (src.opened.isUnchanged(now)) {
      return {};
    }
  }
  if (Error back = ladder.renameNoReplace(dst, src.path)) {
    return Error::make(strCat(src.path, " changed while being moved, and stays at ", dst));
  }
  return sourceChanged(src.path, "moved");
}

}  // namespace

Result<landedFile> moveKeepingSource(const openedSource& src, const std::string& dst, NamingLadder& ladder,
                                     copyCheck check, const copyProgressHook& progress) {
  if (Error e = checkUnchanged(src, ladder.calls(), "moved")) {
    return std::unexpected(Error::wrap("renamed failed", e));
  }
  Error renamed = ladder.renameNoReplace(src.path, dst);
  if (renamed.ok()) {
    if (Error e = checkRenamedFile(src, dst, ladder)) {
      return std::unexpected(Error::wrap("renamed failed", e));
    }
    // The new name is durable before the move is reported.
    if (Error e = ladder.syncDirectory(dirPart(dst))) {
      return std::unexpected(e);
    }
    return landedFile{landedFile::way::renamed, src.opened.device, src.opened.inode};
  }
  if (renamed.errnum() != EXDEV) {
    return std::unexpected(Error::wrap("renamed failed", renamed));
  }
  auto copied = copyToNewName(src, dst, ladder, check, progress);
  if (!copied) {
    return std::unexpected(
        Error::wrap(strCat("fallback copy failed for ", src.path, ", ", dst), copied.error()));
  }
  return copied;
}

Error removeMovedSource(const openedSource& src, NamingLadder& ladder) {
  Error removed = checkUnchanged(src, ladder.calls(), "copied");
  if (!removed) {
    removed = ladder.calls().unlink(src.path);
  }
  return removed ? Error::wrap(strCat("failed to remove source ", src.path), removed) : Error();
}

Error moveOpenFile(const openedSource& src, const std::string& dst, NamingLadder& ladder, copyCheck check) {
  auto landed = moveKeepingSource(src, dst, ladder, check);
  if (!landed) {
    return landed.error();
  }
  // Only now, with the copy and its name flushed, may the source go.
  return landed->by == landedFile::way::copied ? removeMovedSource(src, ladder) : Error();
}

void undoLanding(const landedFile& landed, const std::string& src, const std::string& dst,
                 NamingLadder& ladder) {
  auto now = ladder.calls().lstat(dst);
  if (!now || now->st_dev != landed.device || now->st_ino != landed.inode) {
    return;
  }
  if (landed.by == landedFile::way::copied) {
    static_cast<void>(ladder.calls().unlink(dst));
  } else {
    static_cast<void>(ladder.renameNoReplace(dst, src));
  }
}

}  // namespace zarn
