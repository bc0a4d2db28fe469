#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "journal/record.h"
#include "util/error.h"
#include "util/fd.h"

namespace zarn {

// Appends records to a journal, a plain file that several runs may append to
// at once. Each append is one write(2) of whole lines at the end of the file
// (O_APPEND), under an exclusive flock held for that write only, so records
// of two writers never interleave. Where the file system refuses flock (some
// NFS, SMB and FUSE mounts), the writer goes on without the lock: a lone
// writer's records stay whole, and so do those of writers whose single
// writes the file system appends whole. Nothing is mapped into memory and
// nothing but plain reads and writes is asked of the file system.
class JournalWriter {
 public:
  // Opens (creating, 0666 less the umask) the journal at path for appending.
  // Fails as "open PATH: reason".
  static Result<JournalWriter> open(const std::string& path);

  // Appends lines, one or more whole records each ending in "\n", in one
  // write. When the file does not end with a line break (a torn record of a
  // run that died mid-write), one is written first, so the first record
  // starts on a line of its own. Returns the byte offset at which the first
  // record begins. Fails as "lock PATH: reason", "stat PATH: reason", "read
  // PATH: reason" or "write PATH: reason"; the lines are then not durable.
  Result<off_t> appendLines(std::string_view lines);
  // The records encoded, appended as appendLines does.
  Result<off_t> append(std::span<const journalRecord> records);
  Result<off_t> append(const journalRecord& record) { return append(std::span(&record, 1)); }

  // Makes every append so far durable (fdatasync): "sync PATH: reason". One
  // flush serves the appends made before it.
  Error flush();

  const std::string& path() const { return path_; }
  // Whether the file system took the lock so far.
  bool locking() const { return locking_; }

 private:
  JournalWriter(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Error lock();
  void unlock();
  // Whether the journal, `size` bytes long, ends with a line break (or is empty).
  Result<bool> endsWithLineBreak(off_t size);

  Fd fd_;
  std::string path_;
  bool locking_ = true;
};

}  // namespace zarn
