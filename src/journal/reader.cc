/*
 * Reads a journal as lines with their byte offsets, either all of it from the start or one record
 * at a known offset. In a full pass readJournalLines reads block after block and feeds them to a
 * lineSplitter, which joins lines cut by a block's end and calls the visitor. readJournal is the
 * same pass with decode placed before its visitor. The splitter fills the counts, which are
 * returned only if no read fails.
 */
#include "journal/reader.h"

#include <fcntl.h>

#include <memory>
#include <string_view>

#include "util/fs.h"

namespace zarn {

namespace {

constexpr std::size_t kReadBuffer = std::size_t{64} << 10;

// Hands on complete lines of the bytes fed to it, each with its offset; a
// line longer than kMaxJournalLine is counted as skipped without being held.
class lineSplitter {
 public:
  lineSplitter(const journalLineVisitor& visit, journalReadStats& stats) : visit_(visit), stats_(stats) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, end);
      if (!overlong_) {
        // Once a line passes the limit its held bytes are freed, and the rest is only counted
        // until the line break comes.
        if (pending_.size() + piece.size() > kMaxJournalLine) {
          overlong_ = true;
          pending_.clear();
          pending_.shrink_to_fit();
        } else if (end != std::string_view::npos && pending_.empty()) {
          // The usual case: the whole line lies in this buffer.
          lineEnded(piece);
        } else {
          pending_.append(piece);
          if (end != std::string_view::npos) {
            lineEnded(pending_);
          }
        }
      }
      if (end == std::string_view::npos) {
        // Counts bytes that are not held as well, so the offsets after an overlong line stay
        // right.
        lineBytes_ += piece.size();
        return;
      }
      if (overlong_) {
        ++stats_.skipped;
      }
      // The 1 is the line break. Fed "ab" and then "c\nd", this adds 2 + 1 + 1, and d begins at
      // offset 4.
      lineStart_ += static_cast<off_t>(lineBytes_ + piece.size() + 1);
      lineBytes_ = 0;
      overlong_ = false;
      pending_.clear();
      bytes.remove_prefix(end + 1);
    }
  }

  void finish() { stats_.tornTail = lineBytes_ > 0 || !pending_.empty() || overlong_; }

 private:
  void lineEnded(std::string_view line) {
    if (visit_(line, lineStart_)) {
      // An empty line the visitor turns down counts neither as a record nor as skipped.
      ++stats_.records;
    } else if (!line.empty()) {
      ++stats_.skipped;
    }
  }

  const journalLineVisitor& visit_;
  journalReadStats& stats_;
  std::string pending_;
  off_t lineStart_ = 0;
  std::size_t lineBytes_ = 0;
  bool overlong_ = false;
};

}  // namespace

Result<journalReadStats> readJournal(const Fd& fd, const std::string& path, const journalVisitor& visit) {
  return readJournalLines(fd, path, [&visit](std::string_view line, off_t offset) {
    auto record = decode(line);
    if (record) {
      visit(*record, offset);
    }
    return record.has_value();
  });
}

Result<journalReadStats> readJournalLines(const Fd& fd, const std::string& path,
                                          const journalLineVisitor& visit) {
  journalReadStats stats;
  lineSplitter lines(visit, stats);
  std::unique_ptr<char[]> buffer(new char[kReadBuffer]);
  off_t offset = 0;
  for (;;) {
    auto n = readSomeAt(fd, path, buffer.get(), kReadBuffer, offset);
    if (!n) {
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      break;
    }
    lines.feed(std::string_view(buffer.get(), *n));
    offset += static_cast<off_t>(*n);
  }
  // tornTail is known only after the last block, so this comes before stats is returned.
  lines.finish();
  return stats;
}

Result<journalReadStats> readJournal(const std::string& path, const journalVisitor& visit) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  return readJournal(*fd, path, visit);
}

Result<std::optional<journalRecord>> readRecordAt(const Fd& fd, const std::string& path, off_t offset) {
  // Most records are well under a kilobyte: one read finds the line's end.
  std::string line;
  std::size_t chunk = 1024;
  for (;;) {
    const std::size_t had = line.size();
    line.resize(had + chunk);
    auto n = readSomeAt(fd, path, line.data() + had, chunk, offset + static_cast<off_t>(had));
    if (!n) {
      return std::unexpected(n.error());
    }
    // Cuts off the part of the chunk the read did not fill, so the search below sees only bytes
    // from the file.
    line.resize(had + *n);
    // Earlier chunks held no line break, so the search starts at the new bytes.
    if (const std::size_t end = line.find('\n', had); end != std::string::npos) {
      line.resize(end);
      return decode(line);
    }
    // At the end of the file a line without its break gives none, even if it would decode.
    if (*n == 0 || line.size() > kMaxJournalLine) {
      return std::optional<journalRecord>();
    }
    // The chunks grow as 1024, 4096, 16384, 65536 and then 262144, which is the cap.
    chunk = std::min<std::size_t>(chunk * 4, kMaxJournalLine);
  }
}

}  // namespace zarn
