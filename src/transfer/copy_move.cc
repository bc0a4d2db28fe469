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

#include "util/fs.h"
#include "util/path.h"
#include "util/strings.h"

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
// since its bytes never pass through this process. A
// copy_file_range failure of any kind (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP, but
// also EFBIG, ENOSPC or EIO) hands over to the read/write loop at the offset
// reached so far: where the kernel only refused, the loop does the work;
// where the file itself is at fault, the loop meets the same fault and
// reports it with the right word, "read SRC" or "write DST".
Error streamBytes(const Fd& in, const std::string& src, const Fd& out, const std::string& dst,
                  const FileSystemCalls& calls, contentDigest* digest) {
  off_t offset = 0;
  while (digest == nullptr) {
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
    auto n = calls.readAt(in, src, buffer.get(), kCopyBufferSize, offset);
    if (!n) {
      return n.error();
    }
    if (*n == 0) {
      return {};
    }
    if (digest != nullptr) {
      digest->add(buffer.get(), *n);
    }
    if (Error e = writeAll(out, dst, buffer.get(), *n)) {
      return e;
    }
    offset += static_cast<off_t>(*n);
  }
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

Result<landedFile> copyToNewName(const Fd& in, const std::string& src, const std::string& dst,
                                 NamingLadder& ladder, copyCheck check) {
  auto file = AtomicFile::create(ladder, dst);
  if (!file) {
    return std::unexpected(file.error());
  }
  std::optional<contentDigest> digest;
  if (check == copyCheck::readBack) {
    digest.emplace();
  }
  if (Error e = streamBytes(in, src, file->fd(), dst, ladder.calls(), digest ? &*digest : nullptr)) {
    return std::unexpected(e);
  }
  if (digest) {
    // Failing here drops the unnamed or temporary file: the copy never had the name.
    if (Error e = verifyCopy(*file, dst, ladder.calls(), *digest)) {
      return std::unexpected(e);
    }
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

Error copyOpenFile(const Fd& in, const std::string& src, const std::string& dst, NamingLadder& ladder,
                   copyCheck check) {
  auto landed = copyToNewName(in, src, dst, ladder, check);
  return landed ? Error() : landed.error();
}

Result<landedFile> moveKeepingSource(const Fd& in, const std::string& src, const std::string& dst,
                                     NamingLadder& ladder, copyCheck check) {
  Error renamed = ladder.renameNoReplace(src, dst);
  if (renamed.ok()) {
    // The new name is durable before the move is reported.
    if (Error e = ladder.syncDirectory(dirPart(dst))) {
      return std::unexpected(e);
    }
    auto identity = ladder.calls().fstat(in, src);
    if (!identity) {
      return std::unexpected(identity.error());
    }
    return landedFile{landedFile::way::renamed, identity->st_dev, identity->st_ino};
  }
  if (renamed.errnum() != EXDEV) {
    return std::unexpected(Error::wrap("renamed failed", renamed));
  }
  auto copied = copyToNewName(in, src, dst, ladder, check);
  if (!copied) {
    return std::unexpected(Error::wrap(strCat("fallback copy failed for ", src, ", ", dst), copied.error()));
  }
  return copied;
}

Error removeMovedSource(const std::string& src, NamingLadder& ladder) {
  if (Error removed = ladder.calls().unlink(src)) {
    return Error::wrap(strCat("failed to remove source ", src), removed);
  }
  return {};
}

Error moveOpenFile(const Fd& in, const std::string& src, const std::string& dst, NamingLadder& ladder,
                   copyCheck check) {
  auto landed = moveKeepingSource(in, src, dst, ladder, check);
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
