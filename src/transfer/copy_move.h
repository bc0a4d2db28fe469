#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "transfer/atomic_file.h"
#include "transfer/file_system_calls.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/fs.h"

namespace zarn {

// What a copy does once its bytes are flushed, before it gets its name.
enum class copyCheck {
  none,
  // Drops the copy's cached pages, reads it back from the file system and
  // compares its SHA-256 with that of the bytes read from the source for it;
  // a difference fails as "verify DST: content differs" (ZARN_VERIFY=1).
  readBack,
};

// A source as it was opened for its copy or move: the open file, its path as
// the walk formed it, and what it was at the open. Before a copy of it is
// named, and right before it is renamed or removed, the descriptor and the
// path (not following a link) must both still show that file, unchanged;
// else the copy or move fails as "SRC changed while being copied" (or
// "moved", for a rename) and the source stays where it is.
struct openedSource {
  const Fd& fd;
  const std::string& path;
  const FileIdentity& opened;
};

// Copies the whole content of the open source (from offset 0, its position
// left as it was) to a new file dst (0666 less the umask) through an
// AtomicFile: named only once it is complete, flushed and the source found
// unchanged, never in place of anything (a name taken in the meantime fails
// as "link DST: file exists", or "rename DST: …" or "open DST: …" where the
// file system has no unnamed files or no hard links), then dst's directory is
// flushed. Failures come back unchanged: "open …", "read SRC: …", "write DST:
// …", "sync …", "SRC changed while being copied"; the messages name dst,
// never the temporary file. On any failure nothing is left at dst or under a
// temporary name. With copyCheck::readBack the copy is verified (see
// copyCheck) before it is named, so a copy that differs never gets the name;
// the source is then read by the read/write loop, which hashes what it reads,
// never by the kernel's file-to-file copy.
Error copyOpenFile(const openedSource& src, const std::string& dst, NamingLadder& ladder, copyCheck check);

// Renames src to dst without replacing anything at dst, only while src is
// the file opened, unchanged (a file found in its place after the rename is
// put back); across file systems, copies src as copyOpenFile does and
// removes it only after the copy and its name are durable (and, with
// copyCheck::readBack, the copy verified), and only while it is still the
// file copied, unchanged. A rename moves no bytes and is never read back.
// Failures: "renamed failed: ", "fallback copy failed for SRC, DST: " and
// "failed to remove source SRC: ", each followed by the cause.
Error moveOpenFile(const openedSource& src, const std::string& dst, NamingLadder& ladder, copyCheck check);

// Told, on the copying thread, of the bytes a copy has written, a chunk at a
// time as it goes: how a status line follows a large copy. Empty: nobody is
// told.
using copyProgressHook = std::function<void(std::uint64_t bytes)>;

// What a copy or a move put under its new name: how, and which file (device
// and inode), so that it can be undone while the name still holds that file.
struct landedFile {
  enum class way { copied, renamed } by;
  dev_t device;
  ino_t inode;
};

// copyOpenFile, telling what it named, and `progress` of its bytes as they go.
Result<landedFile> copyToNewName(const openedSource& src, const std::string& dst, NamingLadder& ladder,
                                 copyCheck check, const copyProgressHook& progress = {});

// moveOpenFile up to the removal of the source: a rename (its directory
// flushed too), or across file systems a copy, whose source is then still to
// be removed (removeMovedSource). Fails as moveOpenFile does. A copy tells
// `progress` of its bytes as they go.
Result<landedFile> moveKeepingSource(const openedSource& src, const std::string& dst, NamingLadder& ladder,
                                     copyCheck check, const copyProgressHook& progress = {});

// The last step of a move across file systems, once its copy and name are
// durable: removes the source only while it is the file copied, unchanged.
// Fails as "failed to remove source SRC: reason" (the reason may be "SRC
// changed while being copied"); the copy then stays, complete.
Error removeMovedSource(const openedSource& src, NamingLadder& ladder);

// Takes back a copy or move whose line was never written: removes the copy,
// or renames the file back to src, only while dst is still the file landed.
// What cannot be undone stays where it landed, complete.
void undoLanding(const landedFile& landed, const std::string& src, const std::string& dst,
                 NamingLadder& ladder);

}  // namespace zarn
