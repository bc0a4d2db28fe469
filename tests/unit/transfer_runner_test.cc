/*
 * Exercises the runners that makeRunner builds, by handing them landings made by hand and checking
 * the lines they write, what ends up on disk and how a failed call shows in both. A test writes
 * sources into a temporary directory, wraps them as members with their files already open, and
 * passes them to land(). It calls finish(), or lets runnerUnderTest's destructor do so, before
 * judging work that may be in flight. Subclasses of FileSystemCalls refuse, watch or alter single
 * calls. Several scenarios run with one job and with four and expect the same outcome, so the
 * order of lines may not depend on which copy ends first.
 */
#include "transfer/runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "path_forms.h"
#include "testutil.h"
#include "util/fd.h"
#include "util/output.h"

namespace zarn {
namespace {

using testing::readFileText;
using testing::StringSink;
using testing::TempDir;

// access() follows symbolic links, so a link to nothing counts as absent.
bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// A file of a landing as the transfer loop hands it over: open for reading.
landingMember member(const std::string& src, const std::string& dest, bool alreadyThere = false) {
  // A failed open is recorded as a test failure but does not stop the test, since EXPECT is not
  // fatal and a function returning a value cannot use ASSERT.
  sourceAtHand opened(src);
  EXPECT_TRUE(opened.fd) << src;
  // The size is 0 here; the counter test, which checks bytes, sets it on the member afterwards.
  return {src, std::move(opened.fd), opened.opened, 0, dest, alreadyThere, std::nullopt};
}

// Takes the members by value so that callers move them in, open descriptors included.
landing landingOf(std::vector<landingMember> members) {
  landing arrived;
  arrived.members = std::move(members);
  return arrived;
}

// A runner over out, err and the answers in `input`, which finishes in its
// destructor; it names files through a ladder of its own.
struct runnerUnderTest {
  // `calls` and `counters` are used in place and not copied, so a test declares them before the
  // runner to have them outlive it.
  runnerUnderTest(runnerChoice choice, const std::string& input = "",
                  const FileSystemCalls& calls = FileSystemCalls::system(), runProgress* counters = nullptr)
      : progress(counters),
        answers(testing::pipeHolding(input)),
        ladder(calls),
        run(makeRunner(choice, streams(), ladder)) {}
  // Many tests have called finish() themselves by now, so a runner must accept a second call.
  // Those that have not rely on this one to wait for their landings.
  ~runnerUnderTest() { static_cast<void>(run->finish()); }
  // The runner writes to the sinks inside this object; a copy would have its own sinks that no
  // runner writes to.
  runnerUnderTest(const runnerUnderTest&) = delete;
  runnerUnderTest& operator=(const runnerUnderTest&) = delete;

  transferStreams streams() { return {out, err, in, progress}; }

  // The order of these members matters. They are built from top to bottom: `in` reads from the
  // descriptor in `answers`, and `run` is made from everything above it. Destruction goes the
  // other way, so the runner goes first, while its streams and ladder still exist.
  runProgress* progress;
  StringSink out;
  StringSink err;
  Fd answers;
  LineReader in{answers.get()};
  NamingLadder ladder;
  std::unique_ptr<runner> run;
};

// The fields are, in order: move, dry run, ask first, the check made on copies, the number of
// jobs, and a pointer that stays null throughout these tests.
runnerChoice acting(bool move, std::size_t jobs = 1) {
  return {move, false, false, copyCheck::none, jobs, nullptr};
}

// Asking is tested with one job, so each question, its answer and the action are over when land()
// returns.
runnerChoice asking(bool move) {
  return {move, false, true, copyCheck::none, 1, nullptr};
}

// A family of three (a primary and two sidecars, one of them already in the
// archive) and a lone file, landed one after the other.
struct twoLandings {
  // The sidecar already in the archive has the same content as its source, and its name is never
  // free for the runner to take.
  explicit twoLandings(const TempDir& dir) {
    primary = dir.write("in/IMG_1.JPG", "jpeg");
    xmp = dir.write("in/IMG_1.xmp", "xmp");
    json = dir.write("in/IMG_1.json", "json");
    lone = dir.write("in/IMG_2.JPG", "jpeg 2");
    std::filesystem::create_directory(dir / "out");
    archivedJson = dir.write("out/IMG_1.json", "json");
    // Holds the TempDir by reference, so the directory object must outlive this one.
    to = [&dir](const char* name) { return dir / (std::string("out/") + name); };
  }
  // The member already there stands between the two that are to be transferred, so its "skipping"
  // line has to come out between theirs. Each call opens the sources afresh and therefore has to
  // come before a move takes them away.
  landing family() const {
    std::vector<landingMember> members;
    members.push_back(member(primary, to("IMG_1.JPG")));
    members.push_back(member(json, archivedJson, /*alreadyThere=*/true));
    members.push_back(member(xmp, to("IMG_1.xmp")));
    return landingOf(std::move(members));
  }
  landing loneFile() const {
    std::vector<landingMember> members;
    members.push_back(member(lone, to("IMG_2.JPG")));
    return landingOf(std::move(members));
  }

  std::string primary, xmp, json, lone, archivedJson;
  std::function<std::string(const char*)> to;
};

// Compares the whole output as one string, so a line in the wrong place fails like a wrong line.
// The line given to pass() between the landings must stay between their lines, even when four jobs
// let the lone file land before the family.
TEST(TransferRunnerTest, EveryKindWritesALandingsLinesInReportOrder) {
  struct Case {
    const char* name;
    runnerChoice choice;
    const char* answers;
    const char* word;  // what the lines of acted-on files begin with; "" for none
    bool acts;         // whether the files end up in the archive
    bool asks;
  };
  for (bool move : {false, true}) {
    // The dry run also sets ask first and four jobs, yet expects no question and no action: dry
    // run wins over both. The asking cases hold two answers for three files to transfer, because a
    // landing is asked about once, by its primary.
    const Case cases[] = {
        {"one at a time", acting(move), "", move ? "move " : "copy ", true, false},
        {"in flight", acting(move, 4), "", move ? "move " : "copy ", true, false},
        {"dry run",
         {move, true, true, copyCheck::none, 4, nullptr},
         "",
         move ? "[dryrun] move " : "[dryrun] copy ",
         false,
         false},
        {"ask first, yes", asking(move), "y\nyes\n", move ? "move " : "copy ", true, true},
        {"ask first, no", asking(move), "n\nno\n", "", false, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (move ? ", move" : ", copy"));
      TempDir dir;
      twoLandings files(dir);
      std::string expected;
      {
        runnerUnderTest r(c.choice, c.answers);
        ASSERT_EQ(r.run->land(files.family()).message(), "");
        ASSERT_EQ(r.run->pass("a passed line\n", fileOutcome::notSupported, 0).message(), "");
        ASSERT_EQ(r.run->land(files.loneFile()).message(), "");
        // With four jobs, lines may still be waiting for copies in flight; only after this can the
        // sinks be compared.
        ASSERT_EQ(r.run->finish().message(), "");
        EXPECT_EQ(r.err.text(), "");
        // An empty word stands for a declined landing, whose files get "skipped" and no
        // destination. That differs from "skipping", the line of a member already there.
        auto line = [&](const std::string& src, const std::string& dst) {
          return *c.word != '\0' ? c.word + src + " -> " + dst + "\n" : "skipped " + src + "\n";
        };
        auto question = [&](const std::string& src, const std::string& dst) {
          return c.asks ? "do you want to " + std::string(move ? "move " : "copy ") + src + " -> " + dst +
                              "? [y/n]: "
                        : std::string();
        };
        // The xmp sidecar has no question before it: the answer to the primary's covers it, so a
        // single "n" yields "skipped" for both. The json line is the same in every case, since
        // that member is not up for transfer.
        expected = question(files.primary, files.to("IMG_1.JPG")) +
                   line(files.primary, files.to("IMG_1.JPG")) + "skipping " + files.json + ", file " +
                   files.archivedJson + " already exists\n" + line(files.xmp, files.to("IMG_1.xmp")) +
                   "a passed line\n" + question(files.lone, files.to("IMG_2.JPG")) +
                   line(files.lone, files.to("IMG_2.JPG"));
        EXPECT_EQ(r.out.text(), expected);
      }
      for (const auto& [src, dst] :
           {std::pair{files.primary, files.to("IMG_1.JPG")}, std::pair{files.xmp, files.to("IMG_1.xmp")},
            std::pair{files.lone, files.to("IMG_2.JPG")}}) {
        EXPECT_EQ(exists(dst), c.acts) << dst;
        // A source disappears only if the runner acted and was moving. A copy, a dry run and a
        // declined move each leave it in place.
        EXPECT_EQ(exists(src), !(c.acts && move)) << src;
      }
      EXPECT_TRUE(exists(files.json)) << "a member already there is left alone";
    }
  }
}

// Reads the source through the read/write loop, noting before each read
// what the counters say was copied so far.
struct CountersWatchedAtEachRead : testing::RefusingCalls {
  // Refusing the kernel's own copy with EXDEV forces the fallback through readAt, the call watched
  // here.
  CountersWatchedAtEachRead() { kernelCopy = EXDEV; }
  Result<std::size_t> readAt(const Fd& file, const std::string& path, void* buffer, std::size_t size,
                             off_t offset) const override {
    // The snapshot is taken before the read is passed on, so it holds just the chunks that earlier
    // rounds have finished.
    if (progress != nullptr) {
      const std::lock_guard lock(mutex);
      seen.push_back(progress->snapshot().bytesCopied);
    }
    return RefusingCalls::readAt(file, path, buffer, size, offset);
  }
  runProgress* progress = nullptr;
  // Mutable because readAt is const, and locked because with four jobs the reads come from threads
  // other than the test's.
  mutable std::mutex mutex;
  mutable std::vector<std::uint64_t> seen;
};

TEST(TransferRunnerTest, TheCountersFollowEachCopyAsItGoesAndSettleIt) {
  constexpr std::uint64_t kMiB = 1 << 20;
  for (std::size_t jobs : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(jobs == 1 ? "one at a time" : "in flight");
    TempDir dir;
    const std::string src = dir.write("in/big.jpg", std::string(3 * kMiB + 7, 'x'));
    const std::string small = dir.write("in/small.jpg", "small");
    std::filesystem::create_directory(dir / "out");
    runProgress progress(progressStyle{}, std::chrono::steady_clock::now());
    // No walk runs here, so the test reports both files itself, with the sizes it later sets on
    // the members.
    progress.fileFound(3 * kMiB + 7);
    progress.fileFound(5);
    progress.walkEnded();
    CountersWatchedAtEachRead calls;
    calls.progress = &progress;
    {
      runnerUnderTest r(acting(false, jobs), "", calls, &progress);
      ASSERT_EQ(r.run
                    ->land(landingOf([&] {
                      std::vector<landingMember> members;
                      members.push_back(member(src, dir / "out/big.jpg"));
                      members.back().size = 3 * kMiB + 7;
                      return members;
                    }()))
                    .message(),
                "");
      ASSERT_EQ(r.run->finish().message(), "");
      // The five values come from five reads: three that fill a chunk of 1 MiB, one that gets the
      // last 7 bytes and one that finds the end of the file. Counting only at the end of the file
      // would give five zeros.
      EXPECT_EQ(calls.seen, (std::vector<std::uint64_t>{0, kMiB, 2 * kMiB, 3 * kMiB, 3 * kMiB + 7}))
          << "each chunk is counted as soon as it is written";
      // The same runner takes a further landing after finish(), which settles what was handed over
      // without closing the runner.
      ASSERT_EQ(r.run
                    ->land(landingOf([&] {
                      std::vector<landingMember> members;
                      // Already there, so its 5 bytes must go to bytesPassed and leave bytesCopied
                      // alone.
                      members.push_back(member(small, dir / "in/small.jpg", /*alreadyThere=*/true));
                      members.back().size = 5;
                      return members;
                    }()))
                    .message(),
                "");
      ASSERT_EQ(r.run->finish().message(), "");
    }
    const progressSnapshot snap = progress.snapshot();
    // The chunks add up to 3145735 bytes while copying. If settling the file added its size again,
    // this would read 6291470.
    EXPECT_EQ(snap.bytesCopied, 3 * kMiB + 7) << "settled once, not counted twice";
    EXPECT_EQ(snap.bytesPassed, 5U);
    EXPECT_EQ(snap.count(fileOutcome::transferred), 1U);
    EXPECT_EQ(snap.count(fileOutcome::alreadyThere), 1U);
    EXPECT_GT(progress.actingTime(std::chrono::steady_clock::now()).count(), 0.0);
  }
}

// A move takes the primary out of the source only if its companions went too; here the xmp cannot,
// so the primary stays beside it. A copy removes nothing, so its primary lands regardless. The
// json already in the archive does not count as a failed companion, and the lone file lands either
// way, as one landing's failure does not stop the next.
TEST(TransferRunnerTest, AFailedCompanionKeepsItsPrimaryInTheSourceOfAMove) {
  for (std::size_t jobs : {std::size_t{1}, std::size_t{4}}) {
    for (bool move : {false, true}) {
      SCOPED_TRACE(std::string(move ? "move" : "copy") + ", jobs " + std::to_string(jobs));
      TempDir dir;
      twoLandings files(dir);
      std::string taken = dir.write("out/IMG_1.xmp", "someone else's");  // taken after placement
      runnerUnderTest r(acting(move, jobs));
      ASSERT_EQ(r.run->land(files.family()).message(), "");
      ASSERT_EQ(r.run->land(files.loneFile()).message(), "");
      ASSERT_EQ(r.run->finish().message(), "");
      const std::string verb = move ? "move " : "copy ";
      // The two modes meet the taken name at different calls: a move when it renames the source, a
      // copy when it links the written file to its name. Neither may replace what is there.
      const std::string xmpFailure =
          move ? "renamed failed: rename " + files.xmp + " " + taken + ": file exists"
               : "link " + taken + ": file exists";
      // The primary's failure comes first although the xmp's caused it: failures keep the order of
      // the members, not the order in which they happened.
      EXPECT_EQ(r.err.text(), (move ? "failed to transfer " + files.primary + " -> " + files.to("IMG_1.JPG") +
                                          ": companion " + files.xmp + " was not transferred\n"
                                    : std::string()) +
                                  "failed to transfer " + files.xmp + " -> " + taken + ": " + xmpFailure +
                                  "\n");
      EXPECT_EQ(r.out.text(),
                (move ? std::string() : verb + files.primary + " -> " + files.to("IMG_1.JPG") + "\n") +
                    "skipping " + files.json + ", file " + files.archivedJson + " already exists\n" + verb +
                    files.lone + " -> " + files.to("IMG_2.JPG") + "\n");
      EXPECT_EQ(readFileText(taken), "someone else's");
      EXPECT_EQ(readFileText(files.primary), "jpeg") << "the primary left the source without its companion";
      EXPECT_EQ(exists(files.to("IMG_1.JPG")), !move);
    }
  }
}

TEST(TransferRunnerTest, UnderVerifyEveryMemberIsReadBackAndABadCompanionKeepsItsPrimary) {
  // Flips a byte of whatever is read back from one destination: that copy
  // differs from what was read from its source. A rename of a source fails
  // with EXDEV, as between two file systems, so a move copies.
  struct FlippingCalls : FileSystemCalls {
    std::string corrupt;
    // Sources are told apart by "/in/" in their path. Renames that start elsewhere still work, so
    // only the step from source to archive is forced into a copy.
    Error renameNoReplace(const std::string& oldPath, const std::string& newPath) const override {
      if (oldPath.find("/in/") != std::string::npos) {
        return Error::fromErrno("rename", oldPath, newPath, EXDEV);
      }
      return FileSystemCalls::renameNoReplace(oldPath, newPath);
    }
    // Guards readBack, which several threads may fill at once when there are four jobs.
    mutable std::mutex mutex;
    mutable std::set<std::string> readBack;
    Result<std::size_t> readAt(const Fd& file, const std::string& path, void* buffer, std::size_t size,
                               off_t offset) const override {
      auto n = FileSystemCalls::readAt(file, path, buffer, size, offset);
      {
        std::lock_guard lock(mutex);
        readBack.insert(path);
      }
      // Changes the caller's buffer and not the file: the stored "xmp" is seen as "ymp", since
      // flipping the lowest bit of 'x' gives 'y'. A read of 0 bytes at the end of the file has
      // nothing to flip.
      if (n && *n > 0 && path == corrupt) {
        static_cast<char*>(buffer)[0] ^= 1;
      }
      return n;
    }
  };
  for (std::size_t jobs : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(jobs);
    TempDir dir;
    twoLandings files(dir);
    FlippingCalls calls;
    calls.corrupt = files.to("IMG_1.xmp");
    {
      runnerUnderTest r({true, false, false, copyCheck::readBack, jobs, nullptr}, "", calls);
      ASSERT_EQ(r.run->land(files.family()).message(), "");
      ASSERT_EQ(r.run->land(files.loneFile()).message(), "");
      ASSERT_EQ(r.run->finish().message(), "");
      // The message nests the steps in order: the rename was refused, the copy that replaced it
      // failed, and the reason was the comparison after reading back.
      EXPECT_EQ(r.err.text(), "failed to transfer " + files.primary + " -> " + files.to("IMG_1.JPG") +
                                  ": companion " + files.xmp + " was not transferred\n" +
                                  "failed to transfer " + files.xmp + " -> " + files.to("IMG_1.xmp") +
                                  ": fallback copy failed for " + files.xmp + ", " + files.to("IMG_1.xmp") +
                                  ": verify " + files.to("IMG_1.xmp") + ": content differs\n");
    }
    // A source may go only after its copy has been verified, so both files are still complete
    // here, and the copy that differed has been removed from the archive.
    EXPECT_EQ(readFileText(files.primary), "jpeg");
    EXPECT_EQ(readFileText(files.xmp), "xmp");
    EXPECT_FALSE(exists(files.to("IMG_1.xmp")));
    // A second round with no destination to corrupt shows which files are read when all goes well.
    FlippingCalls fine;
    TempDir again;
    twoLandings copied(again);
    {
      runnerUnderTest r({true, false, false, copyCheck::readBack, jobs, nullptr}, "", fine);
      ASSERT_EQ(r.run->land(copied.family()).message(), "");
      ASSERT_EQ(r.run->finish().message(), "");
      EXPECT_EQ(r.err.text(), "");
    }
    std::lock_guard lock(fine.mutex);
    // Source and destination appear for both transferred members. Neither path of the json does: a
    // member already there is not read at all.
    EXPECT_EQ(fine.readBack, (std::set<std::string>{copied.primary, copied.xmp, copied.to("IMG_1.JPG"),
                                                    copied.to("IMG_1.xmp")}));
  }
}

// Takes every write until the limit, then fails every later one, as a full disk
// under standard output does.
class FailingAfterSink final : public Sink {
 public:
  explicit FailingAfterSink(std::size_t writes) : left_(writes) {}
  // With a limit of 2, two messages are kept and the third is dropped and sets failure_. Nothing
  // is returned or thrown, so a writer learns of the loss only by asking failure().
  void write(std::string_view message) override {
    if (left_ == 0) {
      failure_ = Error::fromErrno("write", "/dev/stdout", ENOSPC);
      return;
    }
    --left_;
    text.append(message);
  }
  Error failure() const override { return failure_; }
  std::string text;

 private:
  std::size_t left_;
  Error failure_;
};

// Whatever the number of jobs, a lost line must leave the files as a serial run would that stopped
// there. With four jobs later files may already have landed by then and have to be put back.
TEST(TransferRunnerTest, ALostLineTakesBackWhatLandedAfterIt) {
  for (std::size_t jobs : {std::size_t{1}, std::size_t{4}}) {
    for (bool move : {false, true}) {
      SCOPED_TRACE(std::string(move ? "move" : "copy") + ", jobs " + std::to_string(jobs));
      TempDir dir;
      std::vector<std::string> sources;
      for (int i = 0; i < 6; ++i) {
        sources.push_back(dir.write("in/" + std::to_string(i) + ".jpg", "jpeg " + std::to_string(i)));
      }
      std::filesystem::create_directory(dir / "out");
      // Lets the lines of files 0 and 1 through and loses that of file 2. The runner is put
      // together by hand because runnerUnderTest has a StringSink for its output.
      FailingAfterSink out(2);
      StringSink err;
      Fd answers = testing::pipeHolding("");
      LineReader in(answers.get());
      NamingLadder ladder(FileSystemCalls::system());
      auto run = makeRunner(acting(move, jobs), transferStreams{out, err, in}, ladder);
      Error lost;
      // With one job the third land() reports the loss. In flight, it may surface at a later
      // land() or not before finish(), so the loop stops at the first error and the check after it
      // covers the other case.
      for (std::size_t i = 0; i < sources.size() && !lost; ++i) {
        std::vector<landingMember> one;
        one.push_back(member(sources[i], dir / ("out/" + std::to_string(i) + ".jpg")));
        lost = run->land(landingOf(std::move(one)));
      }
      if (!lost) {
        lost = run->finish();
      }
      EXPECT_EQ(lost.message(), "write /dev/stdout: no space left on device");
      // If land() reported the loss, finish() has not run yet. Its result no longer matters, but
      // nothing may be in flight when the directories are checked.
      static_cast<void>(run->finish());
      const std::string verb = move ? "move " : "copy ";
      EXPECT_EQ(out.text, verb + sources[0] + " -> " + (dir / "out/0.jpg") + "\n" + verb + sources[1] +
                              " -> " + (dir / "out/1.jpg") + "\n");
      // The third file's line was lost: it and everything after it is where a
      // serial run that stopped at the lost line would leave it.
      EXPECT_EQ(exists(dir / "out/2.jpg"), true) << "the file of the lost line is in place";
      // Files 3 to 5 may never have started or may have landed and been undone; both must look
      // alike. For a move that includes the source being back with its own content.
      for (std::size_t i = 3; i < sources.size(); ++i) {
        EXPECT_FALSE(exists(dir / ("out/" + std::to_string(i) + ".jpg"))) << i << " was not taken back";
        EXPECT_EQ(readFileText(sources[i]), "jpeg " + std::to_string(i));
      }
    }
  }
}

TEST(TransferRunnerTest, InFlightLandingsRunOnThreadsOfTheirOwn) {
  // Each action records the thread it ran on; with four jobs, landings run
  // beside the loop's thread, and with one, on it.
  struct RecordingCalls : FileSystemCalls {
    mutable std::mutex mutex;
    mutable std::set<std::thread::id> threads;
    // Each copy in this test starts by opening an unnamed file in the destination directory, which
    // makes this call a good place to note the thread.
    Result<Fd> openUnnamed(const std::string& dir, mode_t mode) const override {
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      return FileSystemCalls::openUnnamed(dir, mode);
    }
  };
  for (std::size_t jobs : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(jobs);
    TempDir dir;
    twoLandings files(dir);
    RecordingCalls calls;
    {
      // The scope ends the runner, and its destructor finishes the landings, so the set of threads
      // is complete before it is looked at.
      runnerUnderTest r(acting(false, jobs), "", calls);
      ASSERT_EQ(r.run->land(files.family()).message(), "");
      ASSERT_EQ(r.run->land(files.loneFile()).message(), "");
    }
    std::lock_guard lock(calls.mutex);
    EXPECT_EQ(calls.threads.contains(std::this_thread::get_id()), jobs == 1);
    // Without this, four jobs that copied nothing would pass the check above, as an empty set does
    // not contain the test's thread either.
    EXPECT_FALSE(calls.threads.empty());
  }
}

TEST(TransferRunnerTest, NamesThroughTheLadderItIsGiven) {
  // A file system without unnamed files, no-replace rename or links (exFAT
  // through FUSE): the first file learns it, the others try no refused call.
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    TempDir dir;
    testing::RefusingCalls calls;
    calls.unnamedFiles = EOPNOTSUPP;
    calls.noReplaceFlag = EINVAL;
    calls.links = EPERM;
    runnerUnderTest r(acting(move), "", calls);
    for (const char* name : {"1.jpg", "2.jpg"}) {
      std::string src = dir.write(std::string("in/") + name, name);
      std::vector<landingMember> one;
      one.push_back(member(src, dir / name));
      ASSERT_EQ(r.run->land(landingOf(std::move(one))).message(), "");
      EXPECT_EQ(readFileText(dir / name), name);
      // A move runs into the no-replace rename alone, a copy into all three refused calls. The
      // count is the same after 2.jpg as after 1.jpg, because the ladder remembers each refusal
      // for the runner's later files.
      EXPECT_EQ(calls.refused(), move ? 1 : 3);
    }
    std::string again = dir.write("in/3.jpg", "other");
    std::string taken = dir / "1.jpg";
    std::vector<landingMember> one;
    one.push_back(member(again, taken));
    ASSERT_EQ(r.run->land(landingOf(std::move(one))).message(), "");
    // With the no-replace calls gone, a taken name must still be refused. A copy finds out when it
    // opens the destination, a move reports it as a rename, and 1.jpg keeps its content.
    EXPECT_EQ(r.err.text(), "failed to transfer " + again + " -> " + taken + ": " +
                                (move ? "renamed failed: rename " + again + " " + taken + ": file exists"
                                      : "open " + taken + ": file exists") +
                                "\n");
    EXPECT_EQ(calls.refused(), move ? 1 : 3);
    EXPECT_EQ(readFileText(taken), "1.jpg");
  }
}

TEST(TransferRunnerTest, AskFirstAcceptsOnlyYOrYes) {
  struct Case {
    const char* input;
    bool accepted;
  };
  // White space is cut from both ends and case is ignored; what is left must be exactly "y" or
  // "yes". So " yes \n" is accepted, while "y es\n" keeps its inner space and is declined. An
  // empty line and the end of input decline as well.
  const Case cases[] = {
      {"Y\n", true},
      {"YES\n", true},
      {" yes \n", true},
      {"yes\r\n", true},
      {"y", true},                             // end of input without a line feed
      {"\t Yes\xC2\xA0\xE3\x80\x80\n", true},  // no-break and ideographic spaces are white space too
      {"ye\n", false},
      {"yess\n", false},
      {"y es\n", false},
      {"n\n", false},
      {"no\n", false},
      {"\n", false},
      {"", false},                // end of input
      {"\xEF\xBD\x99\n", false},  // fullwidth y is not y
  };
  for (const Case& c : cases) {
    // As a std::string the input is printed quoted and escaped, so line ends and other invisible
    // characters can be read in the trace.
    SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
    TempDir dir;
    std::string src = dir.write("a.jpg", "jpeg");
    std::string dst = dir / "b.jpg";
    runnerUnderTest r(asking(false), c.input);
    std::vector<landingMember> one;
    one.push_back(member(src, dst));
    ASSERT_EQ(r.run->land(landingOf(std::move(one))).message(), "");
    std::string question = "do you want to copy " + src + " -> " + dst + "? [y/n]: ";
    // No finish() is needed first: with one job the lines are out when land() returns. Declining
    // is a normal outcome, so land() gives no error for it.
    EXPECT_EQ(r.out.text(),
              question + (c.accepted ? "copy " + src + " -> " + dst + "\n" : "skipped " + src + "\n"));
    EXPECT_EQ(exists(dst), c.accepted);
    EXPECT_EQ(readFileText(src), "jpeg");
  }
}

TEST(TransferRunnerTest, AskFirstSeesEveryAnswerFromOnePipe) {
  TempDir dir;
  // All answers arrive in one read; the last has no line feed, then input ends.
  runnerUnderTest r(asking(true), "y\nn\nYES\nyes");
  // The input holds four answers for six files. The reader has to keep what it read beyond the
  // first line for the next questions; files 4 and 5 then meet the end of input and are declined.
  const bool accepted[] = {true, false, true, true, false, false};
  for (std::size_t i = 0; i < std::size(accepted); ++i) {
    SCOPED_TRACE(i);
    std::string name = std::to_string(i) + ".jpg";
    std::string src = dir.write("in/" + name, "jpeg " + name);
    std::string dst = dir / name;
    // Cleared for each file so that the comparison below sees one question and its result alone.
    r.out.clear();
    std::vector<landingMember> one;
    one.push_back(member(src, dst));
    ASSERT_EQ(r.run->land(landingOf(std::move(one))).message(), "");
    std::string question = "do you want to move " + src + " -> " + dst + "? [y/n]: ";
    EXPECT_EQ(r.out.text(),
              question + (accepted[i] ? "move " + src + " -> " + dst + "\n" : "skipped " + src + "\n"));
    EXPECT_EQ(exists(dst), accepted[i]);
    EXPECT_EQ(exists(src), !accepted[i]);
  }
}

// Keeps each write apart and answers the question only once it has been
// written, on a pipe that does not block: a runner that read before asking
// would find no answer and decline.
class AnsweringSink final : public Sink {
 public:
  explicit AnsweringSink(int answerFd) : answerFd_(answerFd) {}
  void write(std::string_view message) override {
    // One entry per call, so that a question sent in pieces would show up as several entries.
    messages.emplace_back(message);
    if (message.ends_with("? [y/n]: ")) {
      EXPECT_EQ(::write(answerFd_, "yes\n", 4), 4);
    }
  }
  std::vector<std::string> messages;

 private:
  // Borrowed: the test's writeEnd owns and closes it.
  int answerFd_;
};

TEST(TransferRunnerTest, AskFirstAsksInOneWriteBeforeReading) {
  TempDir dir;
  std::string src = dir.write("a.jpg", "jpeg");
  std::string dst = dir / "b.jpg";
  int fds[2];
  // O_NONBLOCK makes a read that comes too early fail at once, where a blocking pipe would hang
  // the test.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  LineReader reader(readEnd.get());
  AnsweringSink out(writeEnd.get());
  StringSink err;
  NamingLadder ladder(FileSystemCalls::system());
  auto run = makeRunner(asking(false), transferStreams{out, err, reader}, ladder);
  std::vector<landingMember> one;
  one.push_back(member(src, dst));
  ASSERT_EQ(run->land(landingOf(std::move(one))).message(), "");
  // Exactly two writes: the whole question, then the result.
  EXPECT_EQ(out.messages, (std::vector<std::string>{"do you want to copy " + src + " -> " + dst + "? [y/n]: ",
                                                    "copy " + src + " -> " + dst + "\n"}));
}

TEST(TransferRunnerTest, AskFirstFailureAfterYesPrintsTheQuestionThenTheFailure) {
  TempDir dir;
  std::string src = dir.write("a.jpg", "jpeg");
  // The parent directory does not exist and the runner does not create it, so the copy fails after
  // the user has agreed.
  std::string dst = dir / "missing/b.jpg";
  runnerUnderTest r(asking(false), "yes\n");
  std::vector<landingMember> one;
  one.push_back(member(src, dst));
  // The failed file is reported on err and land() still returns no error; a lost output line, by
  // contrast, does come back from it.
  ASSERT_EQ(r.run->land(landingOf(std::move(one))).message(), "");
  EXPECT_EQ(r.out.text(), "do you want to copy " + src + " -> " + dst + "? [y/n]: ");
  EXPECT_EQ(r.err.text(),
            "failed to transfer " + src + " -> " + dst + ": open " + dst + ": no such file or directory\n");
  EXPECT_FALSE(exists(dst));
}

}  // namespace
}  // namespace zarn
