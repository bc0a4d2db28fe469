#pragma once

#include <sys/types.h>

#include <string>

#include "transfer/atomic_file.h"
#include "transfer/file_system_calls.h"
#include "util/error.h"
#include "util/fd.h"

namespace zarn {

// What a copy does once its bytes are flushed, before it gets its name.
enum class copyCheck {
  none,
  // Drops the copy's cached pages, reads it back from the file system and
  // compares its SHA-256 with that of the bytes read from the source for it;
  // a difference fails as "verify DST: content differs" (ZARN_VERIFY=1).
  readBack,
};

// Copies the whole content of the open file `in` (from offset 0, its position
// left as it was; src names it in messages) to a new file dst (0666 less the
// umask) through an AtomicFile: named only once it is complete and flushed,
// never in place of anything (a name taken in the meantime fails as "link
// DST: file exists", or "rename DST: …" or "open DST: …" where the file system
// has no unnamed files or no hard links), then dst's directory is flushed.
// Failures come back unchanged: "open …", "read SRC: …", "write DST: …",
// "sync …"; the messages name dst, never the temporary file. On any failure
// nothing is left at dst or under a temporary name. With copyCheck::readBack
// the copy is verified (see copyCheck) before it is named, so a copy that
// differs never gets the name; the source is then read by the read/write loop,
// which hashes what it reads, never by the kernel's file-to-file copy.
Error copyOpenFile(const Fd& in, const std::string& src, const std::string& dst, NamingLadder& ladder,
                   copyCheck check = copyCheck::none);

// Renames src to dst without replacing anything at dst; across file systems,
// copies `in` (src, open) as copyOpenFile does and removes src only after the
// copy and its name are durable (and, with copyCheck::readBack, the copy
// verified). A rename moves no bytes and is never read back. Failures:
// "renamed failed: ", "fallback copy failed for SRC, DST: " and "failed to
// remove source SRC: ", each followed by the cause.
Error moveOpenFile(const Fd& in, const std::string& src, const std::string& dst, NamingLadder& ladder,
                   copyCheck check = copyCheck::none);

// What a copy or a move put under its new name: how, and which file (device
// and inode), so that it can be undone while the name still holds that file.
struct landedFile {
  enum class way { copied, renamed } by;
  dev_t device;
  ino_t inode;
};

// copyOpenFile, telling what it named.
Result<landedFile> copyToNewName(const Fd& in, const std::string& src, const std::string& dst,
                                 NamingLadder& ladder, copyCheck check);

// moveOpenFile up to the removal of the source: a rename (its directory
// flushed too), or across file systems a copy, whose source is then still to
// be removed (removeMovedSource). Fails as moveOpenFile does.
Result<landedFile> moveKeepingSource(const Fd& in, const std::string& src, const std::string& dst,
                                     NamingLadder& ladder, copyCheck check);

// The last step of a move across file systems, once its copy and name are
// durable: "failed to remove source SRC: reason".
Error removeMovedSource(const std::string& src, NamingLadder& ladder);

// Takes back a copy or move whose line was never written: removes the copy,
// or renames the file back to src, only while dst is still the file landed.
// What cannot be undone stays where it landed, complete.
void undoLanding(const landedFile& landed, const std::string& src, const std::string& dst,
                 NamingLadder& ladder);

}  // namespace zarn
