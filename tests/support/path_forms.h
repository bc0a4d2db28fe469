#pragma once

// Path forms of the copy, the move, placement and the checksum, for tests and
// benchmarks: zarn itself opens each source once and hands the descriptor on.

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "naming/unique_path.h"
#include "transfer/copy_move.h"
#include "util/fd.h"

namespace zarn {

// The source open for reading; a source that cannot be opened gives an
// invalid descriptor, so whatever reads it fails with "bad file descriptor",
// and whatever never reads it (a rename, placement at a free name) behaves as
// for any source.
inline Fd openSourceIfAny(const std::string& src) {
  auto fd = openFile(src, O_RDONLY);
  return fd ? std::move(*fd) : Fd();
}

// A source opened as the transfer loop opens it, with what it was at the
// open; one that cannot be opened has an invalid descriptor (see
// openSourceIfAny) and an empty identity.
struct sourceAtHand {
  explicit sourceAtHand(std::string source) : path(std::move(source)), fd(openSourceIfAny(path)) {
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0) {
      opened = FileIdentity::of(st);
    }
  }
  operator openedSource() const { return {fd, path, opened}; }  // NOLINT(google-explicit-constructor)

  std::string path;
  Fd fd;
  FileIdentity opened;
};

// Each call names its file through a ladder of its own, which has learnt
// nothing yet. Fails as "open SRC: reason" when src cannot be opened.
inline Error copyFile(const std::string& src, const std::string& dst,
                      const FileSystemCalls& calls = FileSystemCalls::system()) {
  sourceAtHand in(src);
  if (!in.fd) {
    return openFile(src, O_RDONLY).error();
  }
  NamingLadder ladder(calls);
  return copyOpenFile(in, dst, ladder, copyCheck::none);
}

inline Error moveFile(const std::string& src, const std::string& dst,
                      const FileSystemCalls& calls = FileSystemCalls::system()) {
  NamingLadder ladder(calls);
  return moveOpenFile(sourceAtHand(src), dst, ladder, copyCheck::none);
}

// For placements where no name is taken back.
inline bool keepEveryName(const std::string& /*path*/) {
  return false;
}

inline Result<placement> getUniquePath(const std::string& src, const std::string& dest) {
  return getUniquePath(openSourceIfAny(src), src, dest, keepEveryName);
}

inline Result<std::string> calculateChecksum(const std::string& path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  return calculateChecksum(*fd, path);
}

}  // namespace zarn
