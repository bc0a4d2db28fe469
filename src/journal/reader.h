#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "journal/record.h"
#include "util/error.h"
#include "util/fd.h"

namespace zarn {

// The longest line a journal holds: a record with two paths of PATH_MAX
// bytes, base64 or escaped, stays well below it. A longer line is foreign.
inline constexpr std::size_t kMaxJournalLine = std::size_t{256} << 10;

// What a pass over a journal met besides the records it handed on.
struct journalReadStats {
  std::size_t records = 0;
  // Lines that are not one of zarn's records (foreign, of a newer version,
  // or torn by a crash and since followed by other lines).
  std::size_t skipped = 0;
  // The file ends in a line without its line break: a record being written,
  // or one a crash tore. It is ignored even when it parses.
  bool tornTail = false;
};

// Called with each record and the byte offset at which its line begins.
using journalVisitor = std::function<void(const journalRecord& record, off_t offset)>;

// Called with each whole line (without its line break) and the byte offset
// at which it begins; returns whether the line is one of zarn's records.
using journalLineVisitor = std::function<bool(std::string_view line, off_t offset)>;

// Reads the journal on fd once from offset 0, through a buffer of bounded
// size, handing each whole line to visit: for a reader that needs a few
// members of each record and not the record. Fails as "read PATH: reason".
Result<journalReadStats> readJournalLines(const Fd& fd, const std::string& path,
                                          const journalLineVisitor& visit);

// Reads the journal at path once from the start, through a buffer of
// bounded size, handing each record to visit in the order written. Fails as
// "open PATH: reason" or "read PATH: reason".
Result<journalReadStats> readJournal(const std::string& path, const journalVisitor& visit);
// The same on an open journal, from offset 0 (its position is left alone).
Result<journalReadStats> readJournal(const Fd& fd, const std::string& path, const journalVisitor& visit);

// The record whose line begins at offset, read with pread; none when no
// whole record begins there (the journal was changed under the caller).
// Fails as "read PATH: reason".
Result<std::optional<journalRecord>> readRecordAt(const Fd& fd, const std::string& path, off_t offset);

// The record of kind T that a read-back found; null for none or another kind.
template <class T>
const T* recordAs(const std::optional<journalRecord>& record) {
  return record.has_value() ? std::get_if<T>(&record.value()) : nullptr;
}

}  // namespace zarn
