#pragma once

// What a run needs to know of the journal before it files anything, built in
// one pass over it: which sources were filed before (by path, size and
// modification time) and which files the archive got (by size), each as a
// small key and the offset of its record, never the record itself. A look-up
// reads the few records its key names back with pread, checks that they are
// the ones asked for, and looks at the destination on disk: only a file that
// is still there, unchanged since its record, is answered.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/reader.h"
#include "journal/record.h"
#include "util/error.h"
#include "util/fd.h"

namespace zarn {

// How far apart two changes of a file may be and still get the same
// timestamp where the file system is not known to keep finer times: FAT and
// exFAT keep modification times to 2 seconds.
inline constexpr std::int64_t kTimestampGranularityNs = 2'000'000'000;

// How far apart two changes of a file on path's file system may be and
// still get the same times: a few milliseconds where the file system keeps
// nanoseconds (ext4, XFS, Btrfs, tmpfs, F2FS), kTimestampGranularityNs
// elsewhere.
std::int64_t timestampGranularityOf(const std::string& path);
// The same for a file at path on `device` (its st_dev): the answer is kept
// for the device for the rest of the process, so that a file system is
// asked once, not for every file on it.
std::int64_t timestampGranularityOf(const std::string& path, dev_t device);

// A file the archive holds, as the journal recorded it and as it still is.
struct archivedCopy {
  std::string path;
  recordedIdentity identity;
  // From its file record, or a later hash record for this very identity.
  std::optional<std::string> sha256;
  // The newest record of this identity was made within
  // kTimestampGranularityNs of the file's last change (or before it): a
  // change made since within one tick of the clock would not show in its
  // times, so its content must be read and compared before it is trusted.
  // Once that check has passed, a hash record made now settles it.
  bool needsContentCheck = false;
  off_t offset = 0;  // the file record's
};

class JournalIndex {
 public:
  // Reads the journal at path once; a journal that does not exist is an
  // empty index. Fails as "open PATH: reason" or "read PATH: reason".
  static Result<JournalIndex> load(const std::string& path);

  // The newest "copy", "move" or "exists" record of the source path with
  // this size and modification time, while its destination (lstat, not
  // following a link) is still that file, unchanged: none when there is no
  // such record or the file was moved away, replaced or changed since.
  // Fails as "read JOURNAL: reason".
  Result<std::optional<archivedCopy>> archivedCopyOf(std::string_view path, off_t size,
                                                     const struct timespec& mtime) const;

  // The offset of the first record of the placement that `copy` (as
  // archivedCopyOf answered for this source) is the newest record of: the
  // record made when the file was placed, before the records that later
  // found it there. Its order among a run's records is the order of that
  // run's lines. Fails as "read JOURNAL: reason".
  Result<off_t> firstRecordOf(std::string_view path, off_t size, const struct timespec& mtime,
                              const archivedCopy& copy) const;

  // Every file of this size that a record placed in the archive (or found
  // there) and that is still there unchanged, newest first, each file once.
  Result<std::vector<archivedCopy>> archivedFilesOfSize(off_t size) const;

  // The newest plan (planRecord) that names the source path with this size
  // and modification time among its members; none when there is none.
  // Fails as "read JOURNAL: reason".
  Result<std::optional<planRecord>> planOf(std::string_view path, off_t size,
                                           const struct timespec& mtime) const;

  // The record whose line begins at offset; none when none does.
  Result<std::optional<journalRecord>> recordAt(off_t offset) const;

  const journalReadStats& stats() const { return stats_; }
  const std::string& path() const { return path_; }

 private:
  struct keyed {
    std::uint64_t key;
    off_t offset;
    auto operator<=>(const keyed&) const = default;
  };

  JournalIndex(Fd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)), block_(std::make_unique<readBlock>()) {}
  // Files the line's offset under its keys; whether it reads as one of
  // zarn's records.
  bool note(std::string_view line, off_t offset);
  void sortKeys();
  // The file record at offset as a checked archivedCopy, or none.
  Result<std::optional<archivedCopy>> stillArchived(off_t offset) const;
  // The same for the file record already read from offset.
  Result<std::optional<archivedCopy>> stillArchived(const fileRecord& file, off_t offset) const;
  // The newest hash record of this identity: its digest and when it was made.
  Result<std::optional<hashRecord>> newestHash(const recordedIdentity& identity) const;

  // The bytes of the journal the last look-up read, from `start`: a rerun's
  // look-ups come mostly in the order of the records, so one read serves
  // the records of many. The journal is only ever appended to, so bytes
  // once read stay what they are.
  struct readBlock {
    std::mutex mutex;
    off_t start = 0;
    std::string bytes;
  };
  // The whole line at offset, from the block or read into it where the
  // look-ups follow the journal's order; none otherwise, or when no whole
  // line begins there within a block.
  Result<std::optional<std::string>> lineAt(off_t offset) const;

  Fd fd_;  // none for a journal that does not exist yet
  std::string path_;
  std::unique_ptr<readBlock> block_;
  journalReadStats stats_;
  std::vector<keyed> bySource_;
  std::vector<keyed> bySize_;
  std::vector<keyed> hashes_;
  std::vector<keyed> plans_;
};

// The keys of the index, exposed for its tests: a source's path, size and
// modification time, and a file's identity.
std::uint64_t sourceKey(std::string_view path, off_t size, std::int64_t mtime);
std::uint64_t identityKey(const recordedIdentity& identity);

// What the index files one line's offset under. The line is read straight
// from its text (jsonScanner), not decoded into its record: with a journal
// of many thousand records that is most of a rerun's start. The keys say
// only where to look: every look-up reads its record back and decodes it
// whole before it answers, so a line taken for more than it is answers
// nothing.
struct lineKeys {
  // Whether the line reads as one of zarn's records (journalReadStats).
  bool isRecord = false;
  // A placing file record's (copy, move, exists) source key and its
  // destination's size, both where both files carry an identity.
  std::optional<std::uint64_t> source;
  std::optional<std::uint64_t> size;
  // A hash record's destination identity key.
  std::optional<std::uint64_t> identity;
  // A plan's members' source keys.
  std::vector<std::uint64_t> planned;
  bool operator==(const lineKeys&) const = default;
};
lineKeys keysOfLine(std::string_view line);

}  // namespace zarn
