/*
 * Checks the texts and counters that report a run's progress, mostly against exact strings. One
 * group of tests hands fixed snapshots and paces to the functions that build the status line and
 * the closing account, so the wording is tested without threads or a clock. The rest drives a
 * rateMeter or a runProgress, which gathers the counts during a run and gives them out as
 * snapshots. Time comes in as an argument, starting from a zero time point, so no test waits for
 * real seconds to pass.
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

// The grouping string is one byte of value 3, not the character '3': digits are split in groups of
// three, so 5000 prints as 5,000. A default style groups nothing and still prints 85.0 with a
// point.
const NumberStyle kThousands{",", "\3", "."};
constexpr std::size_t kWide = 200;

// Outcomes that are not listed keep the snapshot's default count, and the byte totals stay at
// their defaults until the caller sets them. A count is assigned, not added, so listing the same
// outcome twice would keep the last number.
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
  snap.bytesFound = 10'000'000'000;
  snap.bytesCopied = 3'200'000'000;
  snap.bytesPassed = 800'000'000;
  return snap;
}

TEST(DriverProgressTest, StatusTextTellsCountsBytesPaceAndTimeLeft) {
  progressSnapshot walking = midRun();
  // With the walk still going, the 5,000 is not a final total, so neither a percentage nor a time
  // left can be worked out from it.
  walking.walkDone = false;
  progressSnapshot oneFile = snapshotOf(1, true, {});
  progressSnapshot dryRun = snapshotOf(10, true, {{fileOutcome::transferred, 5}});
  dryRun.bytesFound = 10'000;
  dryRun.bytesPassed = 5'000;
  progressSnapshot almost = snapshotOf(3, true, {{fileOutcome::alreadyThere, 2}});
  // 3,001 found less 2,000 passed leaves 1,001 bytes; at 1,000 a second that is just over one
  // second and must show as 0:00:02. The 2 of 3 files, 66.7%, must show as 66%.
  almost.bytesFound = 3'001;
  almost.bytesPassed = 2'000;

  struct statusCase {
    const char* name;
    progressSnapshot snap;
    progressStyle style;
    // Two paces in bytes a second. The first is printed beside the bytes copied; the second gives
    // the time left, as it also covers bytes passed without copying. Mid run, 10 - 3.2 - 0.8 = 6
    // GB at 100 MB/s makes 0:01:00, although 85.0 MB/s is shown. A pace without a value drops its
    // part of the text.
    progressRates rates;
    std::string expected;
  };
  const statusCase cases[] = {
      {"mid run",
       midRun(),
       {false, false, kThousands},
       {85e6, 100e6},
       "zarn: 1,204 of 5,000 files (24%), 3.2 GB copied at 85.0 MB/s, 0:01:00 left, 2 failed"},
      {"C locale",
       midRun(),
       {false, false, {}},
       {85e6, 100e6},
       "zarn: 1204 of 5000 files (24%), 3.2 GB copied at 85.0 MB/s, 0:01:00 left, 2 failed"},
      {"walk still going: no percentage or time left",
       walking,
       {false, false, kThousands},
       {85e6, 100e6},
       "zarn: 1,204 of 5,000 files found so far, 3.2 GB copied at 85.0 MB/s, 2 failed"},
      {"no pace yet", oneFile, {true, false, {}}, {}, "zarn: 0 of 1 file (0%), 0 B moved"},
      {"a dry run copies no bytes",
       dryRun,
       {false, true, {}},
       {std::nullopt, 1000.0},
       "zarn: 5 of 10 files (50%), 0:00:05 left"},
      {"percentage rounds down, time left up",
       almost,
       {false, false, {}},
       {std::nullopt, 1000.0},
       "zarn: 2 of 3 files (66%), 0 B copied, 0:00:02 left"},
      {"nothing found", snapshotOf(0, true, {}), {false, false, {}}, {}, "zarn: 0 of 0 files, 0 B copied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusText(c.snap, c.style, c.rates, kWide), c.expected);
  }
}

// Each step is the text expected when the one before it no longer fits. The pace goes first, then
// the bytes copied, the program name, the time left and the percentage; the file counts and the
// failures stay to the end.
TEST(DriverProgressTest, NarrowTerminalsLoseTheLeastUsefulPartsFirst) {
  const std::vector<std::string> steps = {
      "zarn: 1,204 of 5,000 files (24%), 3.2 GB copied at 85.0 MB/s, 0:01:00 left, 2 failed",
      "zarn: 1,204 of 5,000 files (24%), 3.2 GB copied, 0:01:00 left, 2 failed",
      "zarn: 1,204 of 5,000 files (24%), 0:01:00 left, 2 failed",
      "1,204 of 5,000 files (24%), 0:01:00 left, 2 failed",
      "1,204 of 5,000 files (24%), 2 failed",
      "1,204 of 5,000 files, 2 failed",
  };
  const progressStyle style{false, false, kThousands};
  const progressRates rates{85e6, 100e6};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i]);
    // A width equal to the text's length is enough; one character less must bring the next shorter
    // step.
    EXPECT_EQ(statusText(midRun(), style, rates, steps[i].size()), steps[i]);
    // The last step has no shorter form, so it comes back whole even when it is wider than the
    // width asked for.
    const std::string& narrower = i + 1 < steps.size() ? steps[i + 1] : steps[i];
    EXPECT_EQ(statusText(midRun(), style, rates, steps[i].size() - 1), narrower);
  }
}

// Outcomes with a zero count are left out, and whatever the outcomes do not cover is listed as not
// reached: 5,000 - 1,190 - 2 = 3,808. That remainder also appears when the run was not ended
// early, as in the last case, where 1 of 2 files was handled.
TEST(DriverProgressTest, ClosingAccountAddsUpToTheFilesFound) {
  progressSnapshot early =
      snapshotOf(5000, true, {{fileOutcome::transferred, 1190}, {fileOutcome::failed, 2}});
  early.endedEarly = true;
  progressSnapshot earlyNothing = snapshotOf(0, false, {});
  earlyNothing.endedEarly = true;

  struct accountCase {
    progressSnapshot snap;
    progressStyle style;
    std::int64_t seconds;
    std::string expected;
  };
  const accountCase cases[] = {
      {snapshotOf(5000, true,
                  {{fileOutcome::transferred, 4980},
                   {fileOutcome::alreadyThere, 12},
                   {fileOutcome::notSupported, 3},
                   {fileOutcome::failed, 5}}),
       {false, false, kThousands},
       62,
       "zarn: 5,000 files in 0:01:02: 4,980 copied, 12 already in the archive, 3 not supported, 5 failed\n"},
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
       1,
       "zarn: 8 files in 0:00:01: 1 copied, 1 already in the archive, 1 not supported, 1 skipped by -mtime, "
       "1 over the index limit, 1 without a capture date, 1 declined, 1 failed\n"},
      {early,
       {false, false, kThousands},
       12,
       "zarn: ended early after 0:00:12, 5,000 files found: 1,190 copied, 2 failed, 3,808 not reached\n"},
      {earlyNothing, {false, false, {}}, 0, "zarn: ended early after 0:00:00, 0 files found\n"},
      {snapshotOf(0, true, {}), {false, false, {}}, 0, "zarn: 0 files in 0:00:00\n"},
      {snapshotOf(1, true, {{fileOutcome::transferred, 1}}),
       {true, false, {}},
       3,
       "zarn: 1 file in 0:00:03: 1 moved\n"},
      {snapshotOf(2, true, {{fileOutcome::transferred, 2}}),
       {false, true, {}},
       0,
       "zarn: 2 files in 0:00:00: 2 would be copied\n"},
      {snapshotOf(2, true, {{fileOutcome::transferred, 1}}),
       {true, true, {}},
       0,
       "zarn: 2 files in 0:00:00: 1 would be moved, 1 not reached\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(closingAccount(c.snap, c.style, seconds(c.seconds)), c.expected);
  }
}

TEST(DriverProgressTest, RateMeterMeasuresTheLastFewSeconds) {
  const TimePoint t0{};
  rateMeter meter;
  EXPECT_EQ(meter.perSecond(), std::nullopt);
  meter.add(t0, 0);
  meter.add(t0 + milliseconds(500), 500);
  EXPECT_EQ(meter.perSecond(), std::nullopt) << "half a second is too short to tell";
  meter.add(t0 + seconds(1), 1000);
  EXPECT_EQ(meter.perSecond(), 1000.0);

  // A burst, then a steady 100 a second: the burst leaves the window.
  meter.add(t0 + seconds(2), 50'000);
  std::uint64_t value = 50'000;
  for (int s = 3; s <= 10; ++s) {
    value += 100;
    meter.add(t0 + seconds(s), value);
  }
  // At 10 s the value is 50,800. Measured from the sample at 2 s this is 800 bytes in 8 s, exactly
  // 100; with the sample at 1 s still in the window it would be 49,800 in 9 s, over 5,500.
  EXPECT_EQ(meter.perSecond(), 100.0);

  // The bytes copied can fall, since the part copied of a failed file is taken back. Two seconds
  // are long enough for a pace, so the missing value here is due to the fall from 1,000 to 10.
  rateMeter shrinking;
  shrinking.add(t0, 1000);
  shrinking.add(t0 + seconds(2), 10);
  EXPECT_EQ(shrinking.perSecond(), std::nullopt);
}

TEST(DriverProgressTest, BytesOfAFileUnderWaySettleWhenItIsHandled) {
  runProgress progress(progressStyle{}, TimePoint{});
  progress.fileFound(100);
  progress.fileFound(40);
  progress.partCopied(30);
  progress.partCopied(20);
  EXPECT_EQ(progress.snapshot().bytesCopied, 50U);
  // The size given here replaces the 50 bytes counted in parts and is not added to them: the total
  // becomes 100, not 150.
  progress.fileHandled(fileOutcome::transferred, 100);
  progress.partCopied(5);
  progress.fileHandled(fileOutcome::failed, 40);  // the part copied of a failed file is not counted
  const progressSnapshot snap = progress.snapshot();
  EXPECT_EQ(snap.bytesCopied, 100U);
  // The failed file's 40 bytes count as passed, so nothing is left to go although they were not
  // copied.
  EXPECT_EQ(snap.bytesPassed, 40U);
  EXPECT_EQ(snap.bytesToGo(), 0U);
  EXPECT_EQ(snap.count(fileOutcome::transferred), 1U);
  EXPECT_EQ(snap.count(fileOutcome::failed), 1U);
  EXPECT_EQ(snap.handled(), 2U);

  runProgress dryRun(progressStyle{false, true, {}}, TimePoint{});
  dryRun.fileFound(100);
  // In a dry run even a transferred file only passes its bytes, which keeps the time left working
  // while the bytes copied stay at zero.
  dryRun.fileHandled(fileOutcome::transferred, 100);
  EXPECT_EQ(dryRun.snapshot().bytesCopied, 0U);
  EXPECT_EQ(dryRun.snapshot().bytesPassed, 100U);
}

TEST(DriverProgressTest, TextsComeFromTheCountersAndTheClock) {
  const TimePoint start{};
  runProgress progress(progressStyle{}, start);
  progress.fileFound(2'000'000);
  progress.fileFound(2'000'000);
  progress.walkEnded();
  progress.fileHandled(fileOutcome::transferred, 2'000'000);
  const StatusLine::TextSource text = progress.textSource();
  // 2 MB in the 2 s since the start gives 1.0 MB/s, and the other 2 MB at that pace need 2 s more.
  EXPECT_EQ(text(kWide, start + seconds(2)),
            "zarn: 1 of 2 files (50%), 2.0 MB copied at 1.0 MB/s, 0:00:02 left");
  // Of the shorter forms, this one has 18 characters; with the time left it would exceed the 20
  // allowed.
  EXPECT_EQ(text(20, start + seconds(2)), "1 of 2 files (50%)");

  progress.runEndedEarly();
  // Elapsed time is cut to whole seconds: 62.9 s shows as 0:01:02, not 0:01:03.
  EXPECT_EQ(progress.closingAccount(start + milliseconds(62'900)),
            "zarn: ended early after 0:01:02, 2 files found: 1 copied, 1 not reached\n");
}

// One thread finds files, another handles them, and the main thread takes snapshots meanwhile. A
// snapshot must fit together as a whole: counters read at different moments could show a file as
// handled but not yet as found.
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
      // A file is handled only after a snapshot has shown it as found, so the real counts never
      // break the rule and a violation seen below comes from the snapshot itself.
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
    if (!broken.empty() || snap.handled() == kFiles) {
      break;
    }
  }
  walk.join();
  handle.join();
  EXPECT_EQ(broken, "");
  const progressSnapshot end = progress.snapshot();
  // Even turns transfer and odd turns fail, so the even total splits into exact halves; a lost
  // update would show here.
  EXPECT_EQ(end.count(fileOutcome::transferred), kFiles / 2);
  EXPECT_EQ(end.count(fileOutcome::failed), kFiles / 2);
  EXPECT_EQ(end.bytesToGo(), 0U);
  EXPECT_EQ(end.notReached(), 0U);
}

}  // namespace
}  // namespace zarn
