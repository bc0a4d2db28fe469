/*
 * Checks the progress texts and estimates of a run, and the counters behind them. Some tests fill
 * a progressSnapshot by hand and hand it to statusText, timeLeft or closingAccount, so that each
 * expected text or number follows from the figures in the test. The others report events to a
 * runProgress, such as files found, counted and handled or parts copied, and read the result back
 * through snapshot(), textSource() or closingAccount(). Time is passed in as made-up steady_clock
 * points and durations, so no test sleeps and the rates come out exact. The last test alone uses
 * threads, to see that a snapshot taken during updates still adds up.
 */
#include "core/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "util/status_line.h"

namespace zarn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The byte 3 in the grouping string means groups of three digits, as in localeconv: 1204 becomes
// 1,204. A NumberStyle left empty writes 1204, and still a point before the decimals.
const NumberStyle kThousands{",", "\3", "."};
// Longer than the longest text expected at this width, so that nothing is dropped for lack of
// room.
constexpr std::size_t kWide = 200;

// Outcomes not listed keep the count a fresh snapshot has, and an outcome listed twice keeps its
// last count. The byte fields are left to the caller, so a test that expects bytes in a text must
// set them.
progressSnapshot snapshotOf(std::uint64_t found, bool walkDone,
                            std::vector<std::pair<fileOutcome, std::uint64_t>> counts) {
  progressSnapshot snap;
  snap.found = found;
  snap.walkDone = walkDone;
  for (const auto& [outcome, n] : counts) {
    snap.outcomes[static_cast<std::size_t>(outcome)] = n;
  }
  return snap;
}

// 1,204 of 5,000 files handled, 2 of them failed; 6 GB still to go.
progressSnapshot midRun() {
  progressSnapshot snap =
      snapshotOf(5000, true, {{fileOutcome::transferred, 1202}, {fileOutcome::failed, 2}});
  // 10 GB found less 3.2 GB copied and 0.8 GB passed leaves the 6 GB. Passed bytes belong to files
  // done with without a copy, so they lower what is left but never show as copied.
  snap.bytesFound = 10'000'000'000;
  snap.bytesCopied = 3'200'000'000;
  snap.bytesPassed = 800'000'000;
  return snap;
}

TEST(DriverProgressTest, StatusTextTellsCountsPaceBytesAndTimeLeft) {
  // Each variant is a copy of the one before with a few fields changed, so the order of these
  // statements matters: countBehind keeps the 1,300 files found and the finished count of
  // countedAhead.
  progressSnapshot walking = midRun();
  walking.walkDone = false;
  progressSnapshot countedAhead = walking;
  countedAhead.found = 1300;
  countedAhead.counted = 5000;
  countedAhead.countDone = true;
  progressSnapshot countBehind = countedAhead;
  countBehind.counted = 1000;
  progressSnapshot oneFile = snapshotOf(1, true, {});
  progressSnapshot dryRun = snapshotOf(10, true, {{fileOutcome::transferred, 5}});
  dryRun.bytesFound = 10'000;
  dryRun.bytesPassed = 5'000;

  struct statusCase {
    const char* name;
    progressSnapshot snap;
    progressStyle style;
    progressPace pace;
    std::string expected;
  };
  // Bytes a second, files a second and time left. The 8.46 is there to show rounding to one
  // decimal, 8.5, while percentages are cut: 1,204 of 5,000 is 24.08% and 2 of 3 is 66%.
  const progressPace going{85e6, 8.46, seconds(60)};
  // The total is the larger of files found and files counted once the count is done: with 1,300
  // found and 1,000 counted it is 1,300, and 1,204 of them is 92%. With neither the walk nor the
  // count finished there is no total, hence no percentage. A total of 0 has no percentage either,
  // as there is nothing to divide by.
  const statusCase cases[] = {
      {"mid run",
       midRun(),
       {false, false, kThousands},
       going,
       "zarn: 1,204 of 5,000 files (24%), 8.5 files/s, 3.2 GB copied at 85.0 MB/s, 0:01:00 left, 2 failed"},
      {"C locale",
       midRun(),
       {false, false, {}},
       going,
       "zarn: 1204 of 5000 files (24%), 8.5 files/s, 3.2 GB copied at 85.0 MB/s, 0:01:00 left, 2 failed"},
      {"walk still going, nothing counted ahead: no total",
       walking,
       {false, false, kThousands},
       {85e6, 8.46, std::nullopt},
       "zarn: 1,204 of 5,000 files found so far, 8.5 files/s, 3.2 GB copied at 85.0 MB/s, 2 failed"},
      {"the count ahead gives the total while the walk goes on",
       countedAhead,
       {false, false, kThousands},
       going,
       "zarn: 1,204 of 5,000 files (24%), 8.5 files/s, 3.2 GB copied at 85.0 MB/s, 0:01:00 left, 2 failed"},
      {"never fewer than the walk has found",
       countBehind,
       {false, false, kThousands},
       going,
       "zarn: 1,204 of 1,300 files (92%), 8.5 files/s, 3.2 GB copied at 85.0 MB/s, 0:01:00 left, 2 failed"},
      {"no pace yet", oneFile, {true, false, {}}, {}, "zarn: 0 of 1 file (0%), 0 B moved"},
      {"a dry run copies no bytes",
       dryRun,
       {false, true, {}},
       {std::nullopt, 2.0, seconds(5)},
       "zarn: 5 of 10 files (50%), 2.0 files/s, 0:00:05 left"},
      {"percentage rounds down",
       snapshotOf(3, true, {{fileOutcome::alreadyThere, 2}}),
       {false, false, {}},
       {},
       "zarn: 2 of 3 files (66%), 0 B copied"},
      {"nothing found", snapshotOf(0, true, {}), {false, false, {}}, {}, "zarn: 0 of 0 files, 0 B copied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusText(c.snap, c.style, c.pace, kWide), c.expected);
  }
}

TEST(DriverProgressTest, NarrowTerminalsLoseTheLeastUsefulPartsFirst) {
  // From one step to the next a single part goes: the copy rate, the files a second, the bytes,
  // the "zarn: " prefix, the time left, the percentage. The count of files and the failures stay
  // to the end.
  const std::vector<std::string> steps = {
      "zarn: 1,204 of 5,000 files (24%), 8.5 files/s, 3.2 GB copied at 85.0 MB/s, 0:01:00 left, 2 failed",
      "zarn: 1,204 of 5,000 files (24%), 8.5 files/s, 3.2 GB copied, 0:01:00 left, 2 failed",
      "zarn: 1,204 of 5,000 files (24%), 3.2 GB copied, 0:01:00 left, 2 failed",
      "zarn: 1,204 of 5,000 files (24%), 0:01:00 left, 2 failed",
      "1,204 of 5,000 files (24%), 0:01:00 left, 2 failed",
      "1,204 of 5,000 files (24%), 2 failed",
      "1,204 of 5,000 files, 2 failed",
  };
  const progressStyle style{false, false, kThousands};
  const progressPace pace{85e6, 8.46, seconds(60)};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i]);
    // A text exactly as long as the width still fits; one column less must give the next step.
    EXPECT_EQ(statusText(midRun(), style, pace, steps[i].size()), steps[i]);
    // The shortest text has no successor: it is returned whole even when it is a column too long,
    // so a caller cannot rely on the result fitting the width.
    const std::string& narrower = i + 1 < steps.size() ? steps[i + 1] : steps[i];
    EXPECT_EQ(statusText(midRun(), style, pace, steps[i].size() - 1), narrower);
  }
}

// The estimate is the files left times the time each took outside copying, plus the bytes left at
// the speed reached while copying. For the first case that is (20 - 1) / 100 = 0.19 s a file, 171
// s for 900 files, and 2,700 MB at 300 MB/s, 9 s more: 180 s.
TEST(DriverProgressTest, TimeLeftWeighsTheFilesAndTheBytesLeft) {
  constexpr std::uint64_t kMB = 1'000'000;
  // 100 of 1,000 files of 3 MB in 20 s, 1 s of it copying: 0.19 s a file
  // besides the copy, 300 MB a second while copying.
  progressSnapshot boundByReads = snapshotOf(1000, true, {{fileOutcome::transferred, 100}});
  boundByReads.bytesFound = 3000 * kMB;
  boundByReads.bytesCopied = 300 * kMB;
  // Ten files of 1 MB, then 500 MB of a 2 GB file copied in 2 s of the 10
  // s; one more small file after it.
  progressSnapshot largeUnderWay = snapshotOf(12, true, {{fileOutcome::transferred, 10}});
  // The 510 MB copied include the part of the file still under way. Files take 2 x 0.8 = 1.6 s and
  // the 1,501 MB left about 5.9 s at 255 MB/s; the sum of about 7.5 s is expected as 8, as a
  // started second counts whole.
  largeUnderWay.bytesFound = 2011 * kMB;
  largeUnderWay.bytesCopied = 510 * kMB;
  progressSnapshot dryRun = snapshotOf(20, true, {{fileOutcome::transferred, 10}});
  dryRun.bytesFound = 20 * kMB;
  dryRun.bytesPassed = 10 * kMB;
  // -mtime passed 900 files over at once; 50 of the 100 it takes took 10 s.
  progressSnapshot mostlySkipped =
      snapshotOf(1000, true, {{fileOutcome::skippedByMtime, 900}, {fileOutcome::transferred, 50}});
  // Skipped files must stay out of the time per file: 10 s over the 50 taken is 0.2 s each, so the
  // 50 left need 10 s. Spread over all 950 handled, the estimate would be about half a second.
  mostlySkipped.bytesFound = 1000 * kMB;
  mostlySkipped.bytesSkipped = 900 * kMB;
  mostlySkipped.bytesPassed = 900 * kMB;
  mostlySkipped.bytesCopied = 50 * kMB;
  // The walk has found 20 files, the count ahead all 100.
  progressSnapshot countedAhead = snapshotOf(20, false, {{fileOutcome::transferred, 10}});
  // The estimate must use the count, not the walk: 5 s for 10 files is 0.5 s each, and 90 of 100
  // left make 45 s. The 20 files found so far would give only 5 s.
  countedAhead.counted = 100;
  countedAhead.countedTaken = 100;
  countedAhead.bytesCountedTaken = 100 * kMB;
  countedAhead.countDone = true;
  countedAhead.bytesFound = 20 * kMB;
  countedAhead.bytesCopied = 10 * kMB;
  progressSnapshot walking = countedAhead;
  walking.countDone = false;

  struct leftCase {
    const char* name;
    progressSnapshot snap;
    double elapsed;
    // Seconds out of `elapsed` with a copy under way. At 0 there is no copying speed to go by, and
    // the bytes left add nothing to the estimate.
    double acting;
    std::optional<std::chrono::seconds> expected;
  };
  const leftCase cases[] = {
      {"bound by the reads: 900 files at 0.19 s, 2.7 GB at 300 MB/s", boundByReads, 20, 1, seconds(180)},
      {"a large file under way: 2 files at 0.8 s, 1.5 GB at 255 MB/s", largeUnderWay, 10, 2, seconds(8)},
      {"a dry run: files only", dryRun, 5, 0, seconds(5)},
      {"files -mtime passes over cost nothing", mostlySkipped, 10, 0, seconds(10)},
      {"the count ahead's total", countedAhead, 5, 0, seconds(45)},
      {"no total yet", walking, 5, 0, std::nullopt},
      {"nothing handled yet", snapshotOf(5, true, {}), 5, 0, std::nullopt},
      {"all done", snapshotOf(2, true, {{fileOutcome::alreadyThere, 2}}), 5, 0, seconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        timeLeft(c.snap, std::chrono::duration<double>(c.elapsed), std::chrono::duration<double>(c.acting)),
        c.expected);
  }
}

TEST(DriverProgressTest, ClosingAccountAddsUpToTheFilesFound) {
  progressSnapshot early =
      snapshotOf(5000, true, {{fileOutcome::transferred, 1190}, {fileOutcome::failed, 2}});
  // The 3,808 not reached are the 5,000 found less 1,190 copied and 2 failed. The time shown drops
  // the half second, but the rate does not: 2.1 GB over 12.5 s is 168 MB/s, where 12 s would give
  // 175.
  early.endedEarly = true;
  early.bytesCopied = 2'100'000'000;
  progressSnapshot earlyNothing = snapshotOf(0, false, {});
  earlyNothing.endedEarly = true;
  progressSnapshot mixed = snapshotOf(5000, true,
                                      {{fileOutcome::transferred, 4980},
                                       {fileOutcome::alreadyThere, 12},
                                       {fileOutcome::notSupported, 3},
                                       {fileOutcome::failed, 5}});
  mixed.bytesCopied = 3'200'000'000;
  progressSnapshot moved = snapshotOf(1, true, {{fileOutcome::transferred, 1}});
  moved.bytesCopied = 2'000'000;
  progressSnapshot dryRun = snapshotOf(2, true, {{fileOutcome::transferred, 2}});
  progressSnapshot instant = snapshotOf(1, true, {{fileOutcome::transferred, 1}});
  // Bytes copied in no measurable time: the account gives the amount and leaves the rate out,
  // rather than divide by zero.
  instant.bytesCopied = 5'000;

  struct accountCase {
    progressSnapshot snap;
    progressStyle style;
    std::chrono::milliseconds elapsed;
    std::string expected;
  };
  // Outcomes with a count of zero are left out, and so is the part on bytes when none were copied.
  // Files found but not handled are named as not reached even when the run did not end early, as
  // in the dry run of a move.
  const accountCase cases[] = {
      {mixed,
       {false, false, kThousands},
       seconds(62),
       "zarn: 5,000 files in 0:01:02: 4,980 copied, 12 already in the archive, 3 not supported, 5 failed; "
       "3.2 GB copied at 51.6 MB/s\n"},
      {snapshotOf(8, true,
                  {{fileOutcome::transferred, 1},
                   {fileOutcome::alreadyThere, 1},
                   {fileOutcome::notSupported, 1},
                   {fileOutcome::skippedByMtime, 1},
                   {fileOutcome::overIndexLimit, 1},
                   {fileOutcome::noCaptureDate, 1},
                   {fileOutcome::declined, 1},
                   {fileOutcome::failed, 1}}),
       {false, false, {}},
       seconds(1),
       "zarn: 8 files in 0:00:01: 1 copied, 1 already in the archive, 1 not supported, 1 skipped by -mtime, "
       "1 over the index limit, 1 without a capture date, 1 declined, 1 failed\n"},
      {early,
       {false, false, kThousands},
       milliseconds(12'500),
       "zarn: ended early after 0:00:12, 5,000 files found: 1,190 copied, 2 failed, 3,808 not reached; "
       "2.1 GB copied at 168 MB/s\n"},
      {earlyNothing, {false, false, {}}, seconds(0), "zarn: ended early after 0:00:00, 0 files found\n"},
      {snapshotOf(0, true, {}), {false, false, {}}, seconds(0), "zarn: 0 files in 0:00:00\n"},
      {moved, {true, false, {}}, seconds(3), "zarn: 1 file in 0:00:03: 1 moved; 2.0 MB moved at 667 KB/s\n"},
      {dryRun, {false, true, {}}, seconds(0), "zarn: 2 files in 0:00:00: 2 would be copied\n"},
      {snapshotOf(2, true, {{fileOutcome::transferred, 1}}),
       {true, true, {}},
       seconds(0),
       "zarn: 2 files in 0:00:00: 1 would be moved, 1 not reached\n"},
      {instant, {false, false, {}}, seconds(0), "zarn: 1 file in 0:00:00: 1 copied; 5.0 KB copied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(closingAccount(c.snap, c.style, c.elapsed), c.expected);
  }
}

TEST(DriverProgressTest, RateMeterMeasuresTheLastFewSeconds) {
  const TimePoint t0{};
  rateMeter meter;
  EXPECT_EQ(meter.perSecond(), std::nullopt);
  meter.add(t0, 0);
  meter.add(t0 + milliseconds(500), 500);
  EXPECT_EQ(meter.perSecond(), std::nullopt) << "half a second is too short to tell";
  // One second between the first and the last sample is enough for a rate: 1,000 in 1 s.
  meter.add(t0 + seconds(1), 1000);
  EXPECT_EQ(meter.perSecond(), 1000.0);

  // A burst, then a steady 100 a second: the burst leaves the window.
  meter.add(t0 + seconds(2), 50'000);
  std::uint64_t value = 50'000;
  for (int s = 3; s <= 10; ++s) {
    value += 100;
    meter.add(t0 + seconds(s), value);
  }
  // At 10 s the sample of 1,000 taken at 1 s must have left the window: with it the rate would be
  // 49,800 over 9 s, about 5,533. From the 50,000 at 2 s on, it is 800 over 8 s.
  EXPECT_EQ(meter.perSecond(), 100.0);

  // A total that falls gives no rate, neither a negative one nor the huge one that unsigned
  // subtraction would make of it.
  rateMeter shrinking;
  shrinking.add(t0, 1000);
  shrinking.add(t0 + seconds(2), 10);
  EXPECT_EQ(shrinking.perSecond(), std::nullopt);
}

TEST(DriverProgressTest, BytesOfCopiesUnderWaySettleWhenTheirFilesAreHandled) {
  runProgress progress(progressStyle{}, TimePoint{});
  progress.fileFound(100);
  progress.fileFound(40);
  progress.fileFound(70);
  progress.walkEnded();
  // Two copies at once, as in flight.
  progress.partCopied(30);
  // This part belongs to the 40-byte file; the 30 and the 20 around it belong to the 100-byte
  // file. partCopied does not say which file it is for, so fileHandled must be told how much of
  // the sum was its own.
  progress.partCopied(10);
  progress.partCopied(20);
  EXPECT_EQ(progress.snapshot().bytesCopied, 60U);
  // The file's 50 bytes of parts are replaced by its full size: 60 - 50 + 100 = 110, of which 10
  // are the other copy's.
  progress.fileHandled(fileOutcome::transferred, 100, 50);
  EXPECT_EQ(progress.snapshot().bytesCopied, 110U) << "the other copy's part stays";
  progress.fileHandled(fileOutcome::failed, 40, 10);  // a failed copy's part is not counted
  progress.partCopied(7);
  progress.partDropped(7);  // taken back before its file was handled
  progress.fileHandled(fileOutcome::alreadyThere, 70);
  const progressSnapshot snap = progress.snapshot();
  EXPECT_EQ(snap.bytesCopied, 100U);
  // The failed file's 40 bytes and the 70 already there. With the 100 copied they make up the 210
  // found, so nothing is left.
  EXPECT_EQ(snap.bytesPassed, 110U);
  EXPECT_EQ(snap.bytesLeft(), 0U);
  EXPECT_EQ(snap.count(fileOutcome::transferred), 1U);
  EXPECT_EQ(snap.count(fileOutcome::failed), 1U);
  EXPECT_EQ(snap.handled(), 3U);

  runProgress dryRun(progressStyle{false, true, {}}, TimePoint{});
  dryRun.fileFound(100);
  dryRun.fileHandled(fileOutcome::transferred, 100);
  // In a dry run a transferred file counts as passed, not copied, since no byte was written.
  EXPECT_EQ(dryRun.snapshot().bytesCopied, 0U);
  EXPECT_EQ(dryRun.snapshot().bytesPassed, 100U);
}

TEST(DriverProgressTest, TheCountAheadGivesTheTotalUntilTheWalkEnds) {
  runProgress progress(progressStyle{}, TimePoint{});
  // The flag tells whether the run will take the file. The 20-byte one is not taken: it counts in
  // the total of 3, but not in the 2 files and 10 + 30 = 40 bytes left.
  progress.fileCounted(10, true);
  progress.fileCounted(20, false);
  progress.fileCounted(30, true);
  progress.fileFound(10);
  EXPECT_EQ(progress.snapshot().total(), std::nullopt) << "a count under way tells nothing";
  progress.countEnded();
  progressSnapshot snap = progress.snapshot();
  EXPECT_EQ(snap.total(), 3U);
  EXPECT_EQ(snap.filesLeft(), 2U);
  EXPECT_EQ(snap.bytesLeft(), 40U);

  progress.fileFound(20);
  progress.fileHandled(fileOutcome::skippedByMtime, 20);
  progress.fileFound(30);
  progress.fileFound(5);  // a file that came after the count
  snap = progress.snapshot();
  // The walk has now found 4 files, more than the 3 counted, so the total follows the walk. Left
  // are the files of 10, 30 and 5 bytes, 45 in all; the skipped one is handled.
  EXPECT_EQ(snap.total(), 4U);
  EXPECT_EQ(snap.filesLeft(), 3U);
  EXPECT_EQ(snap.bytesLeft(), 45U);
  progress.walkEnded();
  progress.fileHandled(fileOutcome::transferred, 10);
  EXPECT_EQ(progress.snapshot().total(), 4U);
  EXPECT_EQ(progress.snapshot().filesLeft(), 2U);
}

TEST(DriverProgressTest, ActingTimeIsTheTimeWithAnyCopyUnderWay) {
  const TimePoint t0{};
  runProgress progress(progressStyle{}, t0);
  EXPECT_EQ(progress.actingTime(t0 + seconds(1)).count(), 0.0);
  progress.actingBegan(t0 + seconds(1));
  EXPECT_EQ(progress.actingTime(t0 + seconds(2)).count(), 1.0) << "counted while under way";
  progress.actingBegan(t0 + seconds(2));  // a second one overlaps the first
  progress.actingEnded(t0 + seconds(3));
  progress.actingEnded(t0 + seconds(4));
  progress.actingBegan(t0 + seconds(10));
  progress.actingEnded(t0 + seconds(11));
  // The overlapping copies cover 1 s to 4 s, which is 3 s, and the last adds 1 s. Adding up each
  // copy's own time would give 5. The scope built on a null pointer below must simply do nothing.
  EXPECT_EQ(progress.actingTime(t0 + seconds(20)).count(), 4.0);
  { const actingScope nobody(nullptr); }
}

TEST(DriverProgressTest, TextsComeFromTheCountersAndTheClock) {
  const TimePoint start{};
  runProgress progress(progressStyle{}, start);
  progress.fileFound(2'000'000);
  progress.fileFound(2'000'000);
  progress.walkEnded();
  progress.actingBegan(start);
  progress.actingEnded(start + seconds(1));
  progress.fileHandled(fileOutcome::transferred, 2'000'000);
  const StatusLine::TextSource text = progress.textSource();
  // The rate shown is 2 MB over the 2 s since the start, while the time left uses the 1 s of
  // copying: 1 s of other work for the second file, plus 2 MB at 2 MB/s, makes 2 s.
  EXPECT_EQ(text(kWide, start + seconds(2)),
            "zarn: 1 of 2 files (50%), 0.5 files/s, 2.0 MB copied at 1.0 MB/s, 0:00:02 left");
  EXPECT_EQ(text(20, start + seconds(2)), "1 of 2 files (50%)");

  progress.runEndedEarly();
  EXPECT_EQ(progress.closingAccount(start + milliseconds(62'900)),
            "zarn: ended early after 0:01:02, 2 files found: 1 copied, 1 not reached; 2.0 MB copied at 31.8 "
            "KB/s\n");
}

TEST(DriverProgressTest, SnapshotsNeverShowMoreHandledThanFound) {
  constexpr std::uint64_t kFiles = 20'000;
  runProgress progress(progressStyle{}, TimePoint{});
  std::thread walk([&] {
    for (std::uint64_t i = 0; i < kFiles; ++i) {
      progress.fileFound(10);
    }
    progress.walkEnded();
  });
  std::thread handle([&] {
    for (std::uint64_t handled = 0; handled < kFiles;) {
      // A file is handled only after it was found, so handled never really exceeds found. A
      // snapshot that shows otherwise has mixed counters read at different moments.
      if (progress.snapshot().found > handled) {
        progress.fileHandled(handled % 2 == 0 ? fileOutcome::transferred : fileOutcome::failed, 10);
        ++handled;
      } else {
        std::this_thread::yield();
      }
    }
  });
  // Checked while both threads run; a failure is recorded, not returned, so
  // the threads are always joined.
  std::string broken;
  for (;;) {
    const progressSnapshot snap = progress.snapshot();
    if (snap.handled() > snap.found) {
      broken = "more handled than found";
    } else if (snap.bytesCopied + snap.bytesPassed > snap.bytesFound) {
      broken = "more bytes done than found";
    } else if (snap.walkDone && snap.found != kFiles) {
      broken = "a finished walk short of files";
    }
    // Stopping at the first broken snapshot cannot hang the joins: both threads run to their own
    // end without waiting for this loop.
    if (!broken.empty() || snap.handled() == kFiles) {
      break;
    }
  }
  walk.join();
  handle.join();
  EXPECT_EQ(broken, "");
  const progressSnapshot end = progress.snapshot();
  EXPECT_EQ(end.count(fileOutcome::transferred), kFiles / 2);
  EXPECT_EQ(end.count(fileOutcome::failed), kFiles / 2);
  // Failed files must settle their bytes too: half of the 200,000 bytes end as copied, half as
  // passed.
  EXPECT_EQ(end.bytesLeft(), 0U);
  EXPECT_EQ(end.notReached(), 0U);
}

}  // namespace
}  // namespace zarn
