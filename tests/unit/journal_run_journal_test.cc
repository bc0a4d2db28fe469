#include "journal/run_journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal/reader.h"
#include "testutil.h"
#include "util/fs.h"

namespace zarn {
namespace {

using testing::TempDir;

recordedIdentity identityOf(const std::string& path) {
  struct stat none {};
  auto st = lstatPath(path);
  EXPECT_TRUE(st.has_value()) << path;
  return recordedIdentity::of(FileIdentity::of(st.value_or(none)));
}

// A copy record of dst, filed from src, with no SHA-256: the duplicate
// search has to read the copy to learn it.
fileRecord copyOf(const std::string& src, const std::string& dst) {
  return fileRecord{.run = "run-1",
                    .action = fileAction::copy,
                    .src = {src, identityOf(src)},
                    .dst = {dst, identityOf(dst)},
                    .reason = {},
                    .sha256 = std::nullopt,
                    .family = std::nullopt,
                    .recorded = nanosecondsNow()};
}

RunJournal openJournal(const std::string& path) {
  auto journal = RunJournal::open(path, false);
  EXPECT_TRUE(journal.has_value()) << journal.error().message();
  return std::move(journal.value());
}

void record(RunJournal& journal, const journalRecord& r) {
  Error e = journal.record(std::span(&r, 1));
  ASSERT_FALSE(e) << e.message();
}

// The duplicate of the file at path that the journal finds, if any.
std::optional<std::string> duplicateOf(RunJournal& journal, const std::string& path) {
  auto fd = openFile(path, O_RDONLY);
  EXPECT_TRUE(fd.has_value()) << path;
  if (!fd) {
    return std::nullopt;
  }
  std::optional<std::string> sourceSha256;
  auto found = journal.duplicateOf(*fd, path, identityOf(path).size, sourceSha256);
  EXPECT_TRUE(found.has_value()) << found.error().message();
  return found.value_or(std::nullopt);
}

// Appends a record of no file, which brings the hash records learnt since
// the last append with it.
void recordNothing(RunJournal& journal) {
  record(journal, dirRecord{.run = journal.runId(), .path = "unrelated"});
}

// The paths of the hash records in the journal at path, in order.
std::vector<std::string> hashedPaths(const std::string& path) {
  std::vector<std::string> paths;
  auto read = readJournal(path, [&](const journalRecord& r, off_t /*offset*/) {
    if (const auto* hash = std::get_if<hashRecord>(&r)) {
      paths.push_back(hash->dst.path);
    }
  });
  EXPECT_TRUE(read.has_value()) << read.error().message();
  return paths;
}

std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Files of one size, each with content of its own: "<prefix>N" (prefixes
// of one length make files of one size).
std::vector<std::string> writeSameSize(const TempDir& dir, const std::string& under,
                                       const std::string& prefix, int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    paths.push_back(dir.write(under + "/IMG_" + std::to_string(i) + ".JPG", prefix + std::to_string(i)));
  }
  return paths;
}

TEST(RunJournalTest, EachFileThisRunPlacedIsReadOnceForItsHash) {
  TempDir dir;
  const std::string path = dir / "journal";
  RunJournal journal = openJournal(path);
  const std::vector<std::string> placed = writeSameSize(dir, "archive", "placed-", 3);
  const std::vector<std::string> sources = writeSameSize(dir, "src", "source-", 3);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    record(journal, copyOf(sources[i], placed[i]));
  }

  // Three more sources of the same size, none the same as a placed copy.
  for (const std::string& other : writeSameSize(dir, "more", "others-", 3)) {
    EXPECT_EQ(duplicateOf(journal, other), std::nullopt) << other;
  }
  recordNothing(journal);
  EXPECT_EQ(sorted(hashedPaths(path)), placed);

  // One with the content of the second copy is its duplicate, found by the
  // hash learnt before.
  const std::string again = dir.write("more/again.JPG", "placed-1");
  EXPECT_EQ(duplicateOf(journal, again), placed[1]);
  recordNothing(journal);
  EXPECT_EQ(sorted(hashedPaths(path)), placed);
}

TEST(RunJournalTest, EachArchivedFileOfAnEarlierRunIsReadOnceForItsHash) {
  TempDir dir;
  const std::string path = dir / "journal";
  const std::vector<std::string> archived = writeSameSize(dir, "archive", "stored-", 3);
  const std::vector<std::string> sources = writeSameSize(dir, "src", "earlier-", 3);
  {
    RunJournal earlier = openJournal(path);
    for (std::size_t i = 0; i < archived.size(); ++i) {
      record(earlier, copyOf(sources[i], archived[i]));
    }
  }

  RunJournal journal = openJournal(path);
  for (const std::string& other : writeSameSize(dir, "more", "others-", 3)) {
    EXPECT_EQ(duplicateOf(journal, other), std::nullopt) << other;
  }
  recordNothing(journal);
  EXPECT_EQ(sorted(hashedPaths(path)), archived);
  const std::string again = dir.write("more/again.JPG", "stored-2");
  EXPECT_EQ(duplicateOf(journal, again), archived[2]);
  recordNothing(journal);
  EXPECT_EQ(hashedPaths(path).size(), archived.size());

  // The next run reads the hashes from the journal, not from the files.
  RunJournal next = openJournal(path);
  EXPECT_EQ(duplicateOf(next, again), archived[2]);
  recordNothing(next);
  EXPECT_EQ(hashedPaths(path).size(), archived.size());
}

TEST(RunJournalTest, APlacedCopyChangedSinceItsHashWasLearntIsNoDuplicate) {
  TempDir dir;
  const std::string path = dir / "journal";
  RunJournal journal = openJournal(path);
  const std::string src = dir.write("src/a.JPG", "content-a");
  const std::string dst = dir.write("archive/a.JPG", "content-a");
  record(journal, copyOf(src, dst));
  const std::string first = dir.write("more/b.JPG", "content-b");
  EXPECT_EQ(duplicateOf(journal, first), std::nullopt);

  const std::string same = dir.write("more/a.JPG", "content-a");
  EXPECT_EQ(duplicateOf(journal, same), dst);
  // Edited in place, same size (its modification time set apart, should the
  // clock not have ticked): its learnt hash no longer stands for it.
  const recordedIdentity before = identityOf(dst);
  dir.write("archive/a.JPG", "content-c");
  const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = 1, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dst.c_str(), times, 0), 0);
  ASSERT_NE(identityOf(dst), before);
  EXPECT_EQ(duplicateOf(journal, same), std::nullopt);
}

TEST(RunJournalTest, ALearntHashGoesOutWithTheNextRecordsNotInAWriteOfItsOwn) {
  TempDir dir;
  const std::string path = dir / "journal";
  RunJournal journal = openJournal(path);
  const std::string src = dir.write("src/a.JPG", "content-a");
  const std::string dst = dir.write("archive/a.JPG", "content-a");
  record(journal, copyOf(src, dst));
  const std::string other = dir.write("more/b.JPG", "content-b");
  EXPECT_EQ(duplicateOf(journal, other), std::nullopt);
  EXPECT_EQ(hashedPaths(path), std::vector<std::string>{});

  // The source's own record, next, brings it, ahead of itself.
  const std::string copied = dir.write("archive/b.JPG", "content-b");
  record(journal, copyOf(other, copied));
  EXPECT_EQ(hashedPaths(path), std::vector<std::string>{dst});
  std::vector<std::string> kinds;
  auto read = readJournal(path, [&](const journalRecord& r, off_t /*offset*/) {
    const auto* file = std::get_if<fileRecord>(&r);
    if (file != nullptr && file->action == fileAction::exists) {
      return;  // a copy's times settled, once its file system's granularity has passed: timing, not order
    }
    kinds.push_back(std::holds_alternative<hashRecord>(r) ? "hash " + std::get<hashRecord>(r).dst.path
                    : file != nullptr                     ? "file " + file->dst.path
                                                          : "other");
  });
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(kinds, (std::vector<std::string>{"file " + dst, "hash " + dst, "file " + copied}));
}

TEST(RunJournalTest, ADryRunLearnsHashesAndWritesNone) {
  TempDir dir;
  const std::string path = dir / "journal";
  const std::string src = dir.write("src/a.JPG", "content-a");
  const std::string dst = dir.write("archive/a.JPG", "content-a");
  {
    RunJournal earlier = openJournal(path);
    record(earlier, copyOf(src, dst));
  }
  auto dry = RunJournal::open(path, true);
  ASSERT_TRUE(dry.has_value()) << dry.error().message();
  const std::string same = dir.write("more/a.JPG", "content-a");
  EXPECT_EQ(duplicateOf(*dry, same), dst);
  EXPECT_EQ(duplicateOf(*dry, same), dst);
  recordNothing(*dry);
  EXPECT_EQ(hashedPaths(path), std::vector<std::string>{});
}

}  // namespace
}  // namespace zarn
