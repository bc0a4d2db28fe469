/*
 * Checks the index that is loaded from a journal of records and answers which archived copy
 * belongs to a source. Tests create real source and archive files, build records from their lstat
 * identities, write these through the journal writer, load the index and look sources up by path,
 * size and modification time. Files are often changed between writing and looking up, because an
 * answer depends on the archived file as it is on disk as well as on the records. Further tests
 * compare the keys read from a line's text with those of the decoded record, and look records up
 * in different orders in a long journal.
 */
#include "journal/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal/writer.h"
#include "journal_keys.h"
#include "testutil.h"

namespace zarn {
namespace {

using testing::TempDir;

constexpr std::int64_t kSecond = 1'000'000'000;

// Uses lstat, so a symbolic link is described as itself. If the path is missing, the check fails
// and a zeroed stat takes its place, so that the helper can still return a value.
recordedIdentity identityOf(const std::string& path) {
  struct stat none {};
  auto st = lstatPath(path);
  EXPECT_TRUE(st.has_value()) << path;
  return recordedIdentity::of(FileIdentity::of(st.value_or(none)));
}

// The later of the two times counts: setting mtime back does not set ctime back, so mtime alone
// could make a changed file look old.
std::int64_t lastChangeOf(const recordedIdentity& id) {
  return std::max(id.mtime, id.ctime);
}

// A source and its copy in the archive, with the record of the copy made
// `after` nanoseconds past the copy's last change.
struct filed {
  std::string src;
  std::string dst;
  fileRecord record;
};

// Writes the same content under src and archive and records both identities as they then are.
// Nothing is copied or hashed: the digest is 64 times 'c', a marker by which tests tell whose
// digest an answer carries.
filed fileOne(const TempDir& dir, const std::string& name, const std::string& content, std::int64_t after,
              fileAction action = fileAction::copy) {
  filed f{dir.write("src/" + name, content), dir.write("archive/" + name, content), {}};
  // Taken after the file is written, since recorded is counted from its last change. With after =
  // 10 * kSecond the record lies ten seconds past it, ahead of the real clock, without any
  // waiting.
  const recordedIdentity dst = identityOf(f.dst);
  f.record = fileRecord{.run = "run-1",
                        .action = action,
                        .src = {f.src, identityOf(f.src)},
                        .dst = {f.dst, dst},
                        .reason = {},
                        .sha256 = std::string(64, 'c'),
                        .family = std::nullopt,
                        .recorded = lastChangeOf(dst) + after};
  return f;
}

// Appends the records and then tail as raw text, which need not be a valid or finished line. The
// writer goes out of scope on return, before the callers load the journal.
void writeJournal(const std::string& path, const std::vector<journalRecord>& records,
                  const std::string& tail = "") {
  auto writer = JournalWriter::open(path);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->append(std::span<const journalRecord>(records)).has_value());
  if (!tail.empty()) {
    ASSERT_TRUE(writer->appendLines(tail).has_value());
  }
}

JournalIndex load(const std::string& path) {
  auto index = JournalIndex::load(path);
  // The message is evaluated only when the check fails, so error() is not called on a result that
  // holds a value.
  EXPECT_TRUE(index.has_value()) << index.error().message();
  return std::move(index.value());
}

std::optional<archivedCopy> lookUp(const JournalIndex& index, const std::string& path, off_t size,
                                   std::int64_t mtime) {
  // Splits nanoseconds into the two parts of a timespec: 1,700,000,000,123,456,789 becomes
  // 1,700,000,000 s and 123,456,789 ns.
  const struct timespec time { .tv_sec = mtime / kSecond, .tv_nsec = mtime % kSecond };
  auto found = index.archivedCopyOf(path, size, time);
  EXPECT_TRUE(found.has_value()) << found.error().message();
  // Two layers come back: the outer tells whether the look-up worked, the inner whether a copy was
  // found. A failed look-up fails the test and is then passed on as "not found".
  return found.value_or(std::nullopt);
}

std::optional<archivedCopy> lookUp(const JournalIndex& index, const fileRecord& record) {
  // The record must have a source identity, as it is dereferenced without a check.
  return lookUp(index, record.src.path, record.src.identity->size, record.src.identity->mtime);
}

TEST(JournalIndexTest, AnswersBySourcePathSizeAndModificationTime) {
  TempDir dir;
  const filed a = fileOne(dir, "a.jpg", "aaaa", 10 * kSecond);
  const filed b = fileOne(dir, "b.jpg", "bbbbbb", 10 * kSecond, fileAction::move);
  const filed c = fileOne(dir, "c.jpg", "cc", 10 * kSecond, fileAction::exists);
  // Made from a's record, with the same source size and time under a path of its own. It would be
  // found if failures were indexed like copies, so the empty answer comes from its action.
  fileRecord failed = a.record;
  failed.action = fileAction::failed;
  failed.src.path = dir / "src/failed.jpg";
  failed.dst.identity.reset();
  failed.reason = "no space";
  const std::string journal = dir / "journal";
  writeJournal(
      journal,
      {runRecord{
           .run = "run-1", .time = "t", .version = "0.1.0", .source = "s", .destination = "d", .knobs = {}},
       a.record, dirRecord{.run = "run-1", .path = "x"}, b.record, c.record, failed},
      "foreign line\n{\"record\":\"fi");
  const JournalIndex index = load(journal);
  // Six records were written, run, directory and failure included. The foreign line is complete
  // but no record and counts as skipped; the last piece has no newline and counts as a torn tail
  // instead.
  EXPECT_EQ(index.stats().records, 6U);
  EXPECT_EQ(index.stats().skipped, 1U);
  EXPECT_TRUE(index.stats().tornTail);

  const fileRecord& r = a.record;
  const struct {
    const char* name;
    std::string path;
    off_t size;
    std::int64_t mtime;
    std::optional<std::string> dst;
  } cases[] = {
      {"the copy", r.src.path, r.src.identity->size, r.src.identity->mtime, a.dst},
      {"the move", b.record.src.path, b.record.src.identity->size, b.record.src.identity->mtime, b.dst},
      {"already there", c.record.src.path, c.record.src.identity->size, c.record.src.identity->mtime, c.dst},
      {"another size", r.src.path, r.src.identity->size + 1, r.src.identity->mtime, std::nullopt},
      {"another time", r.src.path, r.src.identity->size, r.src.identity->mtime + 1, std::nullopt},
      {"another path", r.src.path + "x", r.src.identity->size, r.src.identity->mtime, std::nullopt},
      {"a failure", failed.src.path, failed.src.identity->size, failed.src.identity->mtime, std::nullopt},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    const auto found = lookUp(index, c2.path, c2.size, c2.mtime);
    ASSERT_EQ(found.has_value(), c2.dst.has_value());
    if (found) {
      EXPECT_EQ(found->path, *c2.dst);
      EXPECT_EQ(found->identity, identityOf(*c2.dst));
      EXPECT_EQ(found->sha256, std::string(64, 'c'));
      EXPECT_FALSE(found->needsContentCheck);
      // The offset in an answer can be handed back to recordAt, which must give the very record
      // the answer came from.
      auto again = index.recordAt(found->offset);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(std::get<fileRecord>(**again).dst.path, *c2.dst);
    }
  }
}

// A copy is an answer only while the file at its path has the identity on record. The journal is
// the same in every case; what differs is what happened to the archived file afterwards.
TEST(JournalIndexTest, AnArchivedFileMovedAwayReplacedOrEditedIsNotTrusted) {
  const struct {
    const char* name;
    std::function<void(const std::string& dst)> change;
    bool trusted;
  } cases[] = {
      {"untouched", [](const std::string&) {}, true},
      {"moved away",
       [](const std::string& dst) { ASSERT_EQ(::rename(dst.c_str(), (dst + ".away").c_str()), 0); }, false},
      {"removed", [](const std::string& dst) { ASSERT_EQ(::unlink(dst.c_str()), 0); }, false},
      {"replaced by the same bytes",
       [](const std::string& dst) {
         // The new file has the same name, bytes and size, so it takes its inode or its times to
         // tell it from the one on record.
         ASSERT_EQ(::unlink(dst.c_str()), 0);
         auto fd = openFile(dst, O_WRONLY | O_CREAT | O_EXCL, 0644);
         ASSERT_TRUE(fd.has_value());
         ASSERT_EQ(writeAll(*fd, dst, "aaaa", 4).message(), "");
       },
       false},
      {"edited in place",
       [](const std::string& dst) {
         auto fd = openFile(dst, O_WRONLY);
         ASSERT_TRUE(fd.has_value());
         // Overwrites one byte and keeps the size at 4, so the size cannot give the edit away.
         ASSERT_EQ(::pwrite(fd->get(), "b", 1, 0), 1);
       },
       false},
      {"edited, times put back",
       [](const std::string& dst) {
         struct stat before {};
         ASSERT_EQ(::lstat(dst.c_str(), &before), 0);
         auto fd = openFile(dst, O_WRONLY);
         ASSERT_TRUE(fd.has_value());
         ASSERT_EQ(::pwrite(fd->get(), "b", 1, 0), 1);
         // Restores mtime, but futimens itself moves ctime to the present, and ctime cannot be set
         // by a caller. That is why the identity includes it.
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::futimens(fd->get(), times), 0);
       },
       false},
      {"a symbolic link in its place",
       [](const std::string& dst) {
         // The original is still reachable through the link, but the archive's name now belongs to
         // the link, and that is what gets judged.
         ASSERT_EQ(::rename(dst.c_str(), (dst + ".real").c_str()), 0);
         ASSERT_EQ(::symlink((dst + ".real").c_str(), dst.c_str()), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const filed a = fileOne(dir, "a.jpg", "aaaa", 10 * kSecond);
    writeJournal(dir / "journal", {a.record});
    // The change comes after the record is written and before the index is loaded, so the journal
    // still describes the file as it was.
    c.change(a.dst);
    const JournalIndex index = load(dir / "journal");
    EXPECT_EQ(lookUp(index, a.record).has_value(), c.trusted);
    // The listing by size has to apply the same test as the look-up by source. The edits keep four
    // bytes, so 4 is the right size to ask for in each case.
    auto bySize = index.archivedFilesOfSize(4);
    ASSERT_TRUE(bySize.has_value());
    EXPECT_EQ(bySize->size(), c.trusted ? 1U : 0U);
  }
}

TEST(JournalIndexTest, OnlyTheNewestRecordOfASourceCounts) {
  TempDir dir;
  filed first = fileOne(dir, "a.jpg", "aaaa", 10 * kSecond);
  const std::string second = dir.write("archive/a_001.jpg", "aaaa");
  // Keeps the source's path and identity and changes the destination, so both records share one
  // key and the later line decides.
  fileRecord newer = first.record;
  newer.dst = {second, identityOf(second)};
  newer.recorded = lastChangeOf(*newer.dst.identity) + 10 * kSecond;
  writeJournal(dir / "journal", {first.record, newer});
  {
    // The temporary index is gone after this statement; the answer can still be used because it is
    // held by value.
    const auto found = lookUp(load(dir / "journal"), first.record);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, second);
  }
  // The newest one's copy gone: the older record does not stand in for it.
  ASSERT_EQ(::unlink(second.c_str()), 0);
  // The first copy is untouched on disk, yet the answer is empty: the newest record alone speaks
  // for a source, even when its file is gone.
  EXPECT_FALSE(lookUp(load(dir / "journal"), first.record).has_value());
}

TEST(JournalIndexTest, ARecordMadeWithinTheTimestampGranularityOfTheLastChangeNeedsAContentCheck) {
  // Half the granularity of the temporary directory's file system.
  const std::int64_t half = timestampGranularityOf(std::filesystem::temp_directory_path().string()) / 2;
  // A file changed twice within one timestamp step can show the same times for both contents. A
  // record made less than a step after the last change therefore cannot vouch for the bytes: 2 *
  // half is late enough, 2 * half - 1 is not.
  const struct {
    const char* name;
    std::int64_t recordAfter;
    std::optional<std::int64_t> hashAfter;  // a later hash record of the same identity
    bool hashOfAnotherIdentity;
    bool needsCheck;
    std::string sha;
  } cases[] = {
      {"long after", 10 * half, std::nullopt, false, false, std::string(64, 'c')},
      {"exactly the granularity after", 2 * half, std::nullopt, false, false, std::string(64, 'c')},
      {"just within it", 2 * half - 1, std::nullopt, false, true, std::string(64, 'c')},
      {"at once", 0, std::nullopt, false, true, std::string(64, 'c')},
      {"before the change", -half, std::nullopt, false, true, std::string(64, 'c')},
      {"at once, then a hash long after", 0, 5 * half, false, false, std::string(64, 'd')},
      {"at once, then a hash at once", 0, half, false, true, std::string(64, 'd')},
      {"at once, a hash of another identity", 0, 5 * half, true, true, std::string(64, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const filed a = fileOne(dir, "a.jpg", "aaaa", c.recordAfter);
    std::vector<journalRecord> records{a.record};
    // A later hash record of the same identity replaces both the digest, now 'd', and the time
    // that is compared with the last change. Made five halves after, it lifts the need for a
    // check; made one half after, it gives the new digest but the need remains.
    if (c.hashAfter) {
      hashRecord hash{.dst = a.record.dst,
                      .sha256 = std::string(64, 'd'),
                      .recorded = lastChangeOf(*a.record.dst.identity) + *c.hashAfter};
      if (c.hashOfAnotherIdentity) {
        // One nanosecond of difference in ctime makes it the identity of another state of the
        // file, so the hash must not be applied and the digest stays 'c'.
        hash.dst.identity->ctime += 1;
      }
      records.emplace_back(hash);
    }
    writeJournal(dir / "journal", records);
    const JournalIndex index = load(dir / "journal");
    const auto found = lookUp(index, a.record);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->needsContentCheck, c.needsCheck);
    EXPECT_EQ(found->sha256, c.sha);
    auto bySize = index.archivedFilesOfSize(4);
    ASSERT_TRUE(bySize.has_value());
    ASSERT_EQ(bySize->size(), 1U);
    EXPECT_EQ(bySize->front().needsContentCheck, c.needsCheck);
  }
}

// The last record names a's copy again for a second source. That makes a.dst the most recently
// recorded file of four bytes, ahead of b.dst, and its earlier record must not list it twice.
TEST(JournalIndexTest, ArchivedFilesBySizeNewestFirstEachOnce) {
  TempDir dir;
  const filed a = fileOne(dir, "a.jpg", "1234", 10 * kSecond);
  const filed b = fileOne(dir, "b.jpg", "5678", 10 * kSecond, fileAction::move);
  const filed other = fileOne(dir, "c.jpg", "123", 10 * kSecond);
  // Another source found already there as a's copy.
  fileRecord again = a.record;
  again.action = fileAction::exists;
  again.src.path = dir / "src/a-again.jpg";
  writeJournal(dir / "journal", {a.record, other.record, b.record, again});
  const JournalIndex index = load(dir / "journal");
  auto four = index.archivedFilesOfSize(4);
  ASSERT_TRUE(four.has_value());
  std::vector<std::string> paths;
  for (const archivedCopy& copy : *four) {
    paths.push_back(copy.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{a.dst, b.dst}));
  auto three = index.archivedFilesOfSize(3);
  ASSERT_TRUE(three.has_value());
  ASSERT_EQ(three->size(), 1U);
  EXPECT_EQ(three->front().path, other.dst);
  // A size no record has gives an empty list and not an error.
  EXPECT_TRUE(index.archivedFilesOfSize(5).value().empty());
}

TEST(JournalIndexTest, AJournalNotYetWrittenIsEmptyAndOneThatCannotBeReadFails) {
  TempDir dir;
  auto empty = JournalIndex::load(dir / "none");
  // A missing file is an ordinary state, so loading succeeds with an index that finds nothing.
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(lookUp(*empty, "a", 1, 1).has_value());
  // A directory can be opened for reading, but reading from it fails, which is why the message
  // names read and not open.
  auto bad = JournalIndex::load(dir.path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "read " + dir.path() + ": is a directory");
}

// The records of one placement begin with the one made when the file was
// placed: the later records that found it there lead back to it, and a record
// of another placement of the source before it ends the way back.
TEST(JournalIndexTest, APlacementsFirstRecordIsTheOneThatPlacedIt) {
  TempDir dir;
  const std::string journal = dir / "journal.jsonl";
  filed f = fileOne(dir, "a.jpg", "photo", 10 * kSecond);
  fileRecord older = f.record;
  // Same source, but another destination path, so this record belongs to an earlier placement and
  // the search must stop short of it.
  older.dst = {dir / "elsewhere/a.jpg", older.dst.identity};
  fileRecord foundThere = f.record;
  foundThere.action = fileAction::exists;
  // Four lines for one source: the other placement, the placing record, then two that found the
  // file there. The look-up answers with the last, and firstRecordOf has to go back past one more
  // to the second.
  writeJournal(journal, {older, f.record, foundThere, foundThere});
  const JournalIndex index = load(journal);
  const recordedIdentity src = identityOf(f.src);
  const auto copy = lookUp(index, f.src, src.size, src.mtime);
  ASSERT_TRUE(copy.has_value());
  const struct timespec mtime { .tv_sec = src.mtime / kSecond, .tv_nsec = src.mtime % kSecond };
  auto first = index.firstRecordOf(f.src, src.size, mtime, *copy);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // An encoded record includes its newline, so the length of the first line is the offset at which
  // the second begins.
  const off_t placedAt = static_cast<off_t>(encode(older).size());
  EXPECT_EQ(*first, placedAt);
  EXPECT_GT(copy->offset, placedAt);
}

// Paths as a file system may hold them, each written by the records in its
// own form: plainly, with JSON escapes, or as base64 where they are not UTF-8.
const char* const kAwkwardNames[] = {
    "IMG_0001.JPG",         "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.jpg",
    "quote\"d.jpg",         "back\\slash.jpg",
    "new\nline.jpg",        "tab\t\x01.jpg",
    "latin1 \xe9t\xe9.jpg", "\xff\xfe.jpg",
};

// keysOfLine works on the raw text of a line, and its result must equal the keys built from the
// record itself. Any difference would make a record impossible to find, or let it be found under a
// wrong key.
TEST(JournalIndexTest, ReadsEveryRecordsKeysFromItsTextAsItsDecodedRecordGivesThem) {
  // The times are far above 2^53, so a reader that passed them through a double would lose their
  // last digits.
  const recordedIdentity src{
      .device = 2049, .inode = 12, .size = 4393, .mtime = 1'700'000'000'123'456'789, .ctime = 5};
  const recordedIdentity dst{
      .device = 2050, .inode = 99, .size = 4393, .mtime = 1'800'000'000'000'000'001, .ctime = 7};
  std::vector<journalRecord> records{
      runRecord{.run = "r",
                .time = "t",
                .version = "0.1.0",
                .source = "s",
                .destination = "d",
                .knobs = {{"ZARN_JOURNAL", "j"}}},
      endRecord{.run = "r", .time = "t", .account = {{"transferred", 3}}, .interrupted = false},
      undoRecord{.run = "r", .of = 123, .state = undoState::kept, .reason = "changed"},
  };
  // Each name goes into a directory, three successful files, a failure, a hash and a plan, so
  // every way of writing a path meets every kind of record that holds one.
  for (const char* name : kAwkwardNames) {
    const std::string srcPath = std::string("/media/card/DCIM/") + name;
    const std::string dstPath = std::string("/archive/2026/12/") + name;
    records.emplace_back(dirRecord{.run = "r", .path = dstPath});
    for (fileAction action : {fileAction::copy, fileAction::move, fileAction::exists}) {
      records.emplace_back(fileRecord{.run = "r",
                                      .action = action,
                                      .src = {srcPath, src},
                                      .dst = {dstPath, dst},
                                      .reason = {},
                                      .sha256 = std::string(64, 'a'),
                                      .family = 2,
                                      .recorded = 9});
    }
    records.emplace_back(fileRecord{.run = "r",
                                    .action = fileAction::failed,
                                    .src = {srcPath, src},
                                    .dst = {dstPath, std::nullopt},
                                    .reason = "no space",
                                    .sha256 = std::nullopt,
                                    .family = std::nullopt,
                                    .recorded = 9});
    records.emplace_back(hashRecord{.dst = {dstPath, dst}, .sha256 = std::string(64, 'b'), .recorded = 10});
    records.emplace_back(planRecord{
        .run = "r", .members = {{{srcPath, src}, dstPath}, {{srcPath + ".xmp", dst}, dstPath + ".xmp"}}});
  }
  for (const journalRecord& record : records) {
    const std::string line = encode(record);
    SCOPED_TRACE(line);
    // encode ends the line with a newline, while decode and keysOfLine are given the text without
    // it.
    const std::string_view text = std::string_view(line).substr(0, line.size() - 1);
    // Makes sure first that the line is a valid record, so the comparison below is not made on
    // text that the decoder would refuse.
    ASSERT_TRUE(decode(text).has_value());
    EXPECT_EQ(keysOfLine(text), testing::keysOfRecord(record));
  }
}

TEST(JournalIndexTest, ALineThatIsNoRecordGivesNoKeys) {
  const std::string file = encode(fileRecord{.run = "r",
                                             .action = fileAction::copy,
                                             .src = {"/a.jpg", recordedIdentity{.size = 1}},
                                             .dst = {"/b.jpg", recordedIdentity{.size = 1}},
                                             .reason = {},
                                             .sha256 = std::nullopt,
                                             .family = std::nullopt,
                                             .recorded = 1});
  // A complete, valid line without its newline, from which the damaged cases are cut or extended.
  const std::string whole = file.substr(0, file.size() - 1);
  const struct {
    const char* name;
    // Several of these contain the key fields intact: the line that lacks just its last brace, for
    // one, has had its paths and sizes by then. Keys may therefore be given out only once the
    // whole line has proved to be a record.
    std::string line;
  } cases[] = {
      {"torn", whole.substr(0, whole.size() / 2)},
      {"torn at its last brace", whole.substr(0, whole.size() - 1)},
      {"followed by more", whole + "x"},
      {"of a kind zarn does not write", R"({"record":"other","src":{"path":"/a.jpg","size":1}})"},
      {"an unknown action",
       R"({"record":"file","action":"copied","src":{"path":"/a.jpg","dev":0,"ino":0,"size":1,"mtime":0,"ctime":0},"dst":{"path":"/b.jpg","dev":0,"ino":0,"size":1,"mtime":0,"ctime":0}})"},
      {"not an object", R"(["record","file"])"},
      {"nested past any record", std::string(4096, '[') + std::string(4096, ']')},
      {"a string that does not end", R"({"record":"file\)"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rejection shows as an entirely empty lineKeys; keys that were read before the fault must not
    // be left in it.
    EXPECT_EQ(keysOfLine(c.line), lineKeys{});
  }
}

TEST(JournalIndexTest, FindsSourcesWhosePathsTheRecordsEscapeOrWriteAsBase64) {
  TempDir dir;
  std::vector<filed> filedOnes;
  std::vector<journalRecord> records;
  for (const char* name : kAwkwardNames) {
    // The names are used for real files, with newline, tab and non-UTF-8 bytes in them, so the
    // path read back from the journal must match the one on disk byte for byte.
    filedOnes.push_back(fileOne(dir, name, std::string("content of ") + name, 10 * kSecond));
    records.emplace_back(filedOnes.back().record);
  }
  const std::string journal = dir / "journal";
  writeJournal(journal, records);
  const JournalIndex index = load(journal);
  EXPECT_EQ(index.stats().records, records.size());
  for (const filed& f : filedOnes) {
    SCOPED_TRACE(f.src);
    const auto found = lookUp(index, f.record);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, f.dst);
  }
}

// Look-ups read the journal a block at a time and answer later records from
// the same block: in any order, across blocks, and for a line longer than a
// block.
TEST(JournalIndexTest, LookUpsAnswerInAnyOrderAcrossBlocksAndForLinesLongerThanABlock) {
  TempDir dir;
  std::vector<filed> filedOnes;
  std::vector<journalRecord> records;
  for (int i = 0; i < 600; ++i) {  // some 250 KB of records
    filedOnes.push_back(
        fileOne(dir, "IMG_" + std::to_string(i) + ".JPG", "content " + std::to_string(i), 10 * kSecond));
    records.emplace_back(filedOnes.back().record);
  }
  // 200 members, each with two paths of over 400 characters, make at least 168,000 bytes on one
  // line.
  planRecord longPlan{.run = "r", .members = {}};
  for (int i = 0; i < 200; ++i) {
    const std::string name = "/media/card/" + std::string(400, 'x') + "_" + std::to_string(i) + ".XMP";
    // The index i serves as size and as mtime too, so each member has a key of its own and leads
    // to the same plan.
    longPlan.members.push_back({{name, recordedIdentity{.size = i, .mtime = i}}, name + ".dst"});
  }
  // Keeps the test honest if the encoding gets shorter: the line has to stay above 65,536 bytes to
  // be the long case.
  ASSERT_GT(encode(longPlan).size(), std::size_t{64} << 10);
  records.emplace_back(longPlan);
  const std::string journal = dir / "journal";
  writeJournal(journal, records);
  const JournalIndex index = load(journal);

  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < filedOnes.size(); ++i) {
    order.push_back(i);
  }
  // order is changed at the end of a round for the one after it: the first round runs as built,
  // the second reversed, the third strided. What the third computes is not used again.
  for (const char* name : {"forwards", "backwards", "by strides"}) {
    SCOPED_TRACE(name);
    for (std::size_t i : order) {
      const auto found = lookUp(index, filedOnes[i].record);
      ASSERT_TRUE(found.has_value()) << filedOnes[i].src;
      EXPECT_EQ(found->path, filedOnes[i].dst);
    }
    if (std::string_view(name) == "forwards") {
      std::reverse(order.begin(), order.end());
    } else {
      std::vector<std::size_t> strided;
      // Visits 0, 97, 194 up to 582, then 1, 98 and so on. An index i turns up once, under start =
      // i % 97, so all 600 are covered while the look-ups keep jumping forward and back through
      // the journal.
      for (std::size_t start = 0; start < 97; ++start) {
        for (std::size_t i = start; i < filedOnes.size(); i += 97) {
          strided.push_back(i);
        }
      }
      order = strided;
    }
  }
  // The first, last and a middle member, whose keys lie far apart within the one long line.
  for (const int i : {0, 199, 100}) {
    SCOPED_TRACE(i);
    const plannedMember& member = longPlan.members[static_cast<std::size_t>(i)];
    // The mtimes are below 200 ns, so the seconds are zero and the value goes straight into
    // tv_nsec.
    const struct timespec mtime { .tv_sec = 0, .tv_nsec = member.src.identity->mtime };
    auto plan = index.planOf(member.src.path, member.src.identity->size, mtime);
    ASSERT_TRUE(plan.has_value());
    ASSERT_TRUE(plan->has_value());
    // Whichever member is asked for, the complete plan comes back, with all 200 members and not
    // just the matching one.
    EXPECT_EQ(**plan, longPlan);
  }
}

}  // namespace
}  // namespace zarn
