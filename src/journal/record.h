#pragma once

// The journal's records: one JSON object per line, each line ending in "\n".
// Every record names its kind in "record". A path is a JSON string when it is
// valid UTF-8, else {"b64":"…"}: its bytes in standard base64 (RFC 4648, with
// padding), so that any name a file system holds comes back byte for byte;
// so are the template and the knobs' values. Texts for people (a failure's
// reason) have each byte that is not UTF-8 replaced by U+FFFD.
// Times of files are nanoseconds since the epoch; the times of runs are text
// (ISO 8601 with the local offset). The fields are described in zarn(1),
// JOURNAL FORMAT.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "journal/base64.h"
#include "util/fs.h"

namespace zarn {

// A file as a record holds it: its path and, unless it is a failure's
// destination, what it was when the record was made.
struct recordedIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime = 0;  // nanoseconds since the epoch
  std::int64_t ctime = 0;

  static recordedIdentity of(const FileIdentity& identity);
  // Whether the file as it is now (an lstat) is this one, unchanged: the same
  // device, inode, size, modification and change times.
  bool matches(const FileIdentity& now) const;
  bool operator==(const recordedIdentity&) const = default;
};

struct recordedFile {
  std::string path;
  std::optional<recordedIdentity> identity;
  // Whether this is the source at path with this size and modification time
  // (nanoseconds since the epoch), as the walk finds a source.
  bool isSource(std::string_view at, off_t size, std::int64_t mtime) const {
    return path == at && identity && identity->size == size && identity->mtime == mtime;
  }
  bool operator==(const recordedFile&) const = default;
};

// Nanoseconds since the epoch of a timespec.
std::int64_t nanosecondsOf(const struct timespec& time);

// The start of a run.
struct runRecord {
  std::string run;
  std::string time;  // ISO 8601 with offset
  std::string version;
  std::string source;
  std::string destination;  // the template
  bool move = false;
  bool dryRun = false;
  std::vector<std::pair<std::string, std::string>> knobs;  // ZARN_* as set, in this order
  bool operator==(const runRecord&) const = default;
};

// The end of a run, with its account (category, count) in this order.
struct endRecord {
  std::string run;
  std::string time;
  std::vector<std::pair<std::string, std::int64_t>> account;
  bool interrupted = false;
  bool operator==(const endRecord&) const = default;
};

// A directory the run created.
struct dirRecord {
  std::string run;
  std::string path;
  bool operator==(const dirRecord&) const = default;
};

enum class fileAction { copy, move, exists, failed };

// A file handled: its source as found, and its destination as it is after the
// action (for a failure only its path, and the reason).
struct fileRecord {
  std::string run;
  fileAction action = fileAction::copy;
  recordedFile src;
  recordedFile dst;
  std::string reason;                 // "failed" only
  std::optional<std::string> sha256;  // 64 lower-case hex digits
  std::optional<std::int64_t> family;
  // When the identities were taken, nanoseconds since the epoch: how far the
  // record can be trusted without reading the file (see JournalIndex).
  std::int64_t recorded = 0;
  bool operator==(const fileRecord&) const = default;
};

// A destination's SHA-256 learnt after its file record, for that identity.
struct hashRecord {
  recordedFile dst;
  std::string sha256;
  std::int64_t recorded = 0;
  bool operator==(const hashRecord&) const = default;
};

// A family about to be moved, written before its first member moves: each
// member's source as found and the name it is to get. A move stopped partway
// has moved some members; a rerun puts the rest under the same names.
struct plannedMember {
  recordedFile src;
  std::string dst;
  bool operator==(const plannedMember&) const = default;
};
struct planRecord {
  std::string run;
  std::vector<plannedMember> members;
  bool operator==(const planRecord&) const = default;
};

enum class undoState { begin, done, kept };

// One step of an undo: "of" is the byte offset of the file or dir record undone.
struct undoRecord {
  std::string run;
  std::int64_t of = 0;
  undoState state = undoState::begin;
  std::string reason;  // why it was kept; empty otherwise
  bool operator==(const undoRecord&) const = default;
};

using journalRecord =
    std::variant<runRecord, endRecord, dirRecord, fileRecord, hashRecord, undoRecord, planRecord>;

// The record as one line of JSON, ending in "\n".
std::string encode(const journalRecord& record);

// The record a line holds (without its "\n"); none for a line that is not
// one of zarn's records: torn, foreign, or of a kind this version does not
// know. Members this version does not know are passed over.
std::optional<journalRecord> decode(std::string_view line);

std::string_view actionName(fileAction action);
std::string_view stateName(undoState state);

// A fresh run id: the UTC time, the process id and 32 random bits, as
// "20261231T165057Z-4242-9f3a0c1d".
std::string newRunId();
// The time as ISO 8601 in the local zone, to the millisecond, with its
// offset: "2026-12-31T17:50:57.123+01:00".
std::string isoTime(const struct timespec& time);
// The current time, as isoTime.
std::string isoTimeNow();

}  // namespace zarn
