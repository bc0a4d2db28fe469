/*
 * Appends records with JournalWriter, reads the journal back and checks that each line is whole
 * and begins at the offset that append returned. Records are built from a writer number and a
 * count, so the expected ones can be rebuilt at comparison. Two forked processes then race on one
 * journal, once through JournalWriter and once in unlocked pieces, which shows that the race is
 * able to find torn lines. The other tests start from journals with broken or overlong lines, or
 * from paths that cannot be opened or written.
 */
#include "journal/writer.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal/reader.h"
#include "testutil.h"

namespace zarn {
namespace {

using testing::readFileText;
using testing::TempDir;

// Equal arguments give equal records, so tests call it again for the expected value. The x after
// the number keeps paths distinct: 1 and 11 differ at their second character.
journalRecord numbered(int writer, int n) {
  // Long enough that a record needs more than one small write to tear.
  return dirRecord{.run = "writer-" + std::to_string(writer),
                   .path = std::to_string(n) + std::string(200, 'x')};
}

struct readBack {
  // Each record with the offset at which its line begins, in journal order.
  std::vector<std::pair<journalRecord, off_t>> records;
  journalReadStats stats;
};

readBack readAll(const std::string& path) {
  readBack out;
  auto stats =
      readJournal(path, [&](const journalRecord& r, off_t offset) { out.records.emplace_back(r, offset); });
  EXPECT_TRUE(stats.has_value()) << stats.error().message();
  // The EXPECT above does not stop the function, so a failed read must still yield some stats; the
  // test is marked failed by then.
  out.stats = stats.value_or(journalReadStats{});
  return out;
}

TEST(JournalWriterTest, AppendsLinesAtTheEndAndTellsWhereEachBegins) {
  TempDir dir;
  const std::string path = dir / "journal";
  auto writer = JournalWriter::open(path);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  std::vector<off_t> offsets;
  for (int i = 0; i < 3; ++i) {
    auto at = writer->append(numbered(0, i));
    ASSERT_TRUE(at.has_value()) << at.error().message();
    offsets.push_back(*at);
  }
  const std::vector<journalRecord> pair = {numbered(0, 3), numbered(0, 4)};
  auto at = writer->append(pair);
  ASSERT_TRUE(at.has_value());
  offsets.push_back(*at);
  // Appending several records returns the offset of the first alone. The second begins one encoded
  // line later, break included: with the pair at 735 and a first line of 245 bytes, at 980.
  offsets.push_back(*at + static_cast<off_t>(encode(pair[0]).size()));
  EXPECT_EQ(writer->flush().message(), "");
  EXPECT_TRUE(writer->locking());

  const readBack back = readAll(path);
  ASSERT_EQ(back.records.size(), 5U);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(back.records[static_cast<std::size_t>(i)].first, numbered(0, i));
    EXPECT_EQ(back.records[static_cast<std::size_t>(i)].second, offsets[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(back.stats.skipped, 0U);
  EXPECT_FALSE(back.stats.tornTail);

  // And each one read back alone by its offset.
  auto fd = openFile(path, O_RDONLY);
  ASSERT_TRUE(fd.has_value());
  for (int i = 0; i < 5; ++i) {
    auto one = readRecordAt(*fd, path, offsets[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, std::optional(numbered(0, i)));
  }
  // An offset inside a line is no read error: the outer result has a value and the optional within
  // it is empty.
  auto between = readRecordAt(*fd, path, offsets[1] + 3);
  ASSERT_TRUE(between.has_value());
  EXPECT_FALSE(between->has_value());
}

TEST(JournalWriterTest, ATornLastLineIsIgnoredAndTheNextRecordStartsOnALineOfItsOwn) {
  const std::string whole = encode(numbered(1, 1));
  const std::string next = encode(numbered(1, 2));
  const struct {
    const char* name;
    std::string before;
    // A last line without its break does not count, even if it would decode: the record cut before
    // its line break gives 1 here, not 2.
    std::size_t records;  // read before the append
    // The append ends the torn line with a break, which makes it a line like the others. A record
    // that lacked just the break is then whole and adds nothing here; one cut at 40 bytes adds
    // one.
    std::size_t skipped;  // after it
  } cases[] = {
      {"empty", "", 0, 0},
      {"whole lines", whole, 1, 0},
      {"a record cut short", whole + whole.substr(0, 40), 1, 1},
      {"a record cut before its line break", whole + whole.substr(0, whole.size() - 1), 1, 0},
      {"foreign bytes", "garbage\n\x01\x02", 0, 2},
      {"one byte", "{", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.write("journal", c.before);
    const readBack before = readAll(path);
    EXPECT_EQ(before.records.size(), c.records);
    EXPECT_EQ(before.stats.tornTail, !c.before.empty() && !c.before.ends_with('\n'));

    auto writer = JournalWriter::open(path);
    ASSERT_TRUE(writer.has_value());
    auto at = writer->append(numbered(1, 2));
    ASSERT_TRUE(at.has_value());
    const std::string after = readFileText(path);
    EXPECT_EQ(after.substr(static_cast<std::size_t>(*at)), next);
    // The returned offset is that of the record, not of the break put before it. After "{" the
    // break lands at 1 and the record begins at 2.
    EXPECT_TRUE(*at == 0 || after[static_cast<std::size_t>(*at) - 1] == '\n');

    const readBack back = readAll(path);
    // Stops the case here when nothing was read, since back() on an empty vector is undefined.
    ASSERT_FALSE(back.records.empty());
    EXPECT_EQ(back.records.back().first, numbered(1, 2));
    EXPECT_EQ(back.records.back().second, *at);
    EXPECT_EQ(back.stats.skipped, c.skipped);
    EXPECT_FALSE(back.stats.tornTail);
  }
}

TEST(JournalWriterTest, AnOverlongLineIsSkippedWithoutBeingHeld) {
  TempDir dir;
  const std::string path =
      dir.write("journal", std::string(kMaxJournalLine + 10, 'x') + "\n" + encode(numbered(2, 1)) +
                               std::string(3 * kMaxJournalLine, 'y'));
  const readBack back = readAll(path);
  ASSERT_EQ(back.records.size(), 1U);
  // The first line is kMaxJournalLine + 10 bytes and its break one more, so the record begins at +
  // 11. The y bytes have no break and so count as a torn tail, not as a skipped line.
  EXPECT_EQ(back.records[0].second, static_cast<off_t>(kMaxJournalLine + 11));
  EXPECT_EQ(back.stats.skipped, 1U);
  EXPECT_TRUE(back.stats.tornTail);
}

// How a writer appends a record in the race below.
enum class appending {
  whole,  // JournalWriter: one write under the lock
  // A writer known to break the guarantee: each record in small pieces,
  // one write each, and no lock.
  inPieces,
};

// Runs in a forked child and does not return. It leaves through _exit, so the child neither goes
// on with the parent's test nor destroys its TempDir, which would be shared. The parent sees
// status 2 for a failed open, 3 for a failed write and 4 for a failed flush.
void appendFrom(const std::string& path, int writer, int count, appending how) {
  auto journal = JournalWriter::open(path);
  // O_APPEND puts each write at the current end of the file, so pieces from two processes mix and
  // do not overwrite one another.
  auto raw = openFile(path, O_WRONLY | O_APPEND);
  if (!journal || !raw) {
    ::_exit(2);
  }
  for (int n = 0; n < count; ++n) {
    if (how == appending::whole) {
      if (!journal->append(numbered(writer, n))) {
        ::_exit(3);
      }
      continue;
    }
    const std::string line = encode(numbered(writer, n));
    // A line of 245 bytes takes 16 writes, the last of 5 bytes, and the other process can get in
    // between any two.
    for (std::size_t at = 0; at < line.size(); at += 16) {
      const std::string piece = line.substr(at, 16);
      if (writeAll(*raw, path, piece.data(), piece.size())) {
        ::_exit(3);
      }
    }
  }
  ::_exit(journal->flush() ? 4 : 0);
}

// Two processes, started together, append count records each; returns what
// reading the journal then finds.
readBack race(const TempDir& dir, int count, appending how) {
  const std::string path = dir / "journal";
  auto start = makePipe();
  EXPECT_TRUE(start.has_value());
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    const pid_t child = ::fork();
    if (child == 0) {
      // Each child must close its own copy of the write end. While any copy is open the read below
      // sees no end of input and would wait forever.
      start->second.reset();
      char go = 0;
      // Both wait for the parent's word (end of input), so they start together.
      static_cast<void>(::read(start->first.get(), &go, 1));
      appendFrom(path, writer, count, how);
    }
    children.push_back(child);
  }
  // Closes the last write end and so starts both children. It has to come before waitpid, or
  // parent and children would wait for each other.
  start->second.reset();
  for (pid_t child : children) {
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  return readAll(path);
}

TEST(JournalWriterTest, TwoProcessesAppendingAtOnceKeepEveryRecordWhole) {
  constexpr int kCount = 1000;
  TempDir dir;
  const readBack back = race(dir, kCount, appending::whole);
  EXPECT_EQ(back.stats.skipped, 0U);
  EXPECT_FALSE(back.stats.tornTail);
  ASSERT_EQ(back.records.size(), 2U * kCount);
  // The count, the failed insert on a duplicate and the lookups below together prove that each of
  // the 2000 records is there exactly once. Their order is left open, as it depends on how the
  // processes are scheduled.
  std::set<std::string> seen;
  for (const auto& [record, offset] : back.records) {
    const auto& dirRec = std::get<dirRecord>(record);
    EXPECT_TRUE(seen.insert(dirRec.run + "/" + dirRec.path).second);
  }
  for (int writer = 0; writer < 2; ++writer) {
    for (int n = 0; n < kCount; ++n) {
      const journalRecord record = numbered(writer, n);
      const auto& expected = std::get<dirRecord>(record);
      EXPECT_TRUE(seen.contains(expected.run + "/" + expected.path));
    }
  }
}

TEST(JournalWriterTest, TheRaceCatchesAWriterThatAppendsARecordInPieces) {
  // The same race with a writer that breaks the guarantee must find torn
  // records, or the test above proves nothing.
  constexpr int kCount = 1000;
  TempDir dir;
  const readBack back = race(dir, kCount, appending::inPieces);
  EXPECT_GT(back.stats.skipped, 0U);
  // A piece that lands inside the other writer's line spoils that line, so fewer records than were
  // written can be read back.
  EXPECT_LT(back.records.size(), 2U * kCount);
}

TEST(JournalWriterTest, FailuresNameTheJournal) {
  TempDir dir;
  auto missing = JournalWriter::open(dir / "no/such/journal");
  ASSERT_FALSE(missing.has_value());
  // The slash binds tighter than the plus, so the path is joined first and then put into the
  // message.
  EXPECT_EQ(missing.error().message(), "open " + dir / "no/such/journal" + ": no such file or directory");
  // On Linux /dev/full opens as usual and fails each write with ENOSPC, so the error comes from
  // append and not from open.
  auto full = JournalWriter::open("/dev/full");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  auto at = full->append(numbered(0, 0));
  ASSERT_FALSE(at.has_value());
  EXPECT_EQ(at.error().message(), "write /dev/full: no space left on device");
}

}  // namespace
}  // namespace zarn
