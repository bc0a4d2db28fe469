#pragma once

#include <string>

#include "transfer/atomic_file.h"
#include "transfer/file_system_calls.h"
#include "util/error.h"
#include "util/fd.h"

namespace zarn {

// Copies the whole content of the open file `in` (from offset 0, its position
// left as it was; src names it in messages) to a new file dst (0666 less the
// umask) through an AtomicFile: named only once it is complete and flushed,
// never in place of anything (a name taken in the meantime fails as "link
// DST: file exists", or "rename DST: …" or "open DST: …" where the file system
// has no unnamed files or no hard links), then dst's directory is flushed.
// Failures come back unchanged: "open …", "read SRC: …", "write DST: …",
// "sync …"; the messages name dst, never the temporary file. On any failure
// nothing is left at dst or under a temporary name.
Error copyOpenFile(const Fd& in, const std::string& src, const std::string& dst, NamingLadder& ladder);

// Renames src to dst without replacing anything at dst; across file systems,
// copies `in` (src, open) as copyOpenFile does and removes src only after the
// copy and its name are durable. Failures: "renamed failed: ", "fallback copy
// failed for SRC, DST: " and "failed to remove source SRC: ", each followed by
// the cause.
Error moveOpenFile(const Fd& in, const std::string& src, const std::string& dst, NamingLadder& ladder);

}  // namespace zarn
