#pragma once

// A run's use of its journal (ZARN_JOURNAL): what the journal knows when the
// run starts (JournalIndex), and the records the run adds, each flushed
// before the line it stands for is written.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "journal/index.h"
#include "journal/record.h"
#include "journal/writer.h"
#include "util/error.h"
#include "util/fd.h"

namespace zarn {

class RunJournal {
 public:
  // Reads the journal at path (a missing one is empty) and, unless
  // `readOnly` (a dry run, which files nothing), opens it for appending.
  // Fails as the index or the writer does ("open PATH: reason", …).
  static Result<RunJournal> open(const std::string& path, bool readOnly);

  const std::string& runId() const { return runId_; }

  // Appends the run's start or end record, flushed. Nothing for a dry run.
  Error startRun(runRecord record);
  Error endRun(endRecord record);

  // The archived copy of a source that the walk found as `walked`, by its
  // path, size and modification time, while that copy is still in the
  // archive unchanged and the journal can be trusted without reading it;
  // none otherwise. Safe from several threads at once.
  Result<std::optional<archivedCopy>> archivedCopyOf(const std::string& path,
                                                     const struct stat& walked) const;

  // Where the records of `copy` (archivedCopyOf's answer for this source)
  // began: JournalIndex::firstRecordOf.
  Result<off_t> placedAt(const std::string& path, const struct stat& walked, const archivedCopy& copy) const {
    return index_.firstRecordOf(path, walked.st_size, walked.st_mtim, copy);
  }

  // A file of the archive with the same content as the open source (of
  // `size` bytes), wherever it lies: only files of that size are compared,
  // by SHA-256, the source's computed once: `sourceSha256`, where the
  // caller has it already, else computed and left there for the caller's
  // record of the file. An archived file whose SHA-256 the journal lacks is
  // read once in the run, and its hash record written with the next records
  // (record()). None when there is none. Fails as the checksums do ("failed
  // to checksum PATH: …").
  Result<std::optional<std::string>> duplicateOf(const Fd& source, const std::string& path, off_t size,
                                                 std::optional<std::string>& sourceSha256);

  // One member of a family placed now: its source as the walk found it.
  struct presentMember {
    const std::string& path;
    const struct stat& walked;
  };
  // Where a family move that stopped partway meant the members present now
  // to go, in their order: the names of the newest plan (planRecord) that
  // names the first of them, when it names every one and at least one of its
  // other members is gone from its source and stands at its planned name.
  // None otherwise. Fails as "read JOURNAL: reason".
  Result<std::optional<std::vector<std::string>>> resumedPlanOf(std::span<const presentMember> present) const;

  // Appends the records in one write and flushes them: "write JOURNAL: …",
  // "sync JOURNAL: …". Nothing for a dry run. A copy or move recorded within
  // its file system's timestamp granularity of its destination's last change
  // could not be trusted by a later run without reading it (JournalIndex):
  // once that time has passed and the file is still the one recorded, an
  // "exists" record made then settles it, added to a later append (at the
  // latest endRun's, which waits out the granularity).
  Error record(std::span<const journalRecord> records);

 private:
  RunJournal(JournalIndex index, std::optional<JournalWriter> writer)
      : index_(std::move(index)), writer_(std::move(writer)), runId_(newRunId()) {}

  // The "exists" records due for what was recorded before `now`, and those
  // still to wait for.
  std::vector<journalRecord> settled(std::int64_t now);

  // The SHA-256 this run read of an archived file with this identity.
  std::optional<std::string> learnt(const recordedIdentity& identity) const;
  // Reads an archived file's SHA-256 and remembers it for the run, its hash
  // record to go out with the next append; none when the file can no longer
  // be read.
  std::optional<std::string> hashOf(const archivedCopy& archived);

  struct unsettled {
    fileRecord record;
    std::int64_t trustedFrom;  // nanoseconds: the last change plus the granularity
  };

  JournalIndex index_;
  std::vector<unsettled> unsettled_;
  // What this run placed in the archive, by size: the index is the journal
  // as the run found it, and a second copy of a photo within the run is a
  // duplicate too.
  std::unordered_multimap<off_t, archivedCopy> placed_;
  struct learntHash {
    recordedIdentity identity;
    std::string sha256;
  };
  // The hashes this run read of files the journal held without one, by
  // identityKey: each is read once in a run.
  std::unordered_map<std::uint64_t, learntHash> learnt_;
  // Their hash records, not yet written. A hash record only saves a later
  // run a read: it goes out in the write (and the flush) of the next
  // records, the file's own among them, at the latest endRun's, and is not
  // worth a flush of its own.
  std::vector<journalRecord> learntRecords_;
  std::optional<JournalWriter> writer_;
  std::string runId_;
};

// Nanoseconds since the epoch, now.
std::int64_t nanosecondsNow();

}  // namespace zarn
