#pragma once

// What a run has done so far, as counters that the walk, the count ahead of
// it and the transfer threads bump as they go (atomics: no lock, no waiting),
// and the texts made from them: the status line while the run goes on, the
// closing account at its end. The counters are read whole into a snapshot;
// the texts are plain functions of a snapshot, the paces and the elapsed time.
//
// Wiring, once the run knows its mode (a status line is not shown in an
// interactive run, nor when ZARN_PROGRESS is 0): see progressDisplay. The walk
// calls fileFound (and fileHandled(skippedByMtime) for a file outside the
// -mtime window) and walkEnded; a count ahead of it, where one runs,
// fileCounted and countEnded; the runner fileHandled once per file it takes,
// partCopied as a copy goes on, and actingBegan/actingEnded around each copy
// or move (actingScope). At the end: runEndedEarly() if the run stops with
// files left, then closingAccount(now).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/human_format.h"
#include "util/status_line.h"

namespace zarn {

// What became of a file the walk found. transferred is copied or moved (in a
// dry run: would have been); noCaptureDate is left in place by
// ZARN_UNDATED=skip; declined is a "no" in an interactive run; failed is a
// copy or move that failed, or the file whose failure ended the run.
enum class fileOutcome {
  transferred,
  alreadyThere,
  notSupported,
  skippedByMtime,
  overIndexLimit,
  noCaptureDate,
  declined,
  failed
};
inline constexpr std::size_t kFileOutcomes = 8;

// The counters read at one moment.
struct progressSnapshot {
  std::uint64_t found = 0;       // files found by the walk so far
  std::uint64_t bytesFound = 0;  // their sizes
  bool walkDone = false;
  // What the count ahead of the walk found: every file, the files -mtime
  // takes and their bytes; countDone once it got through the whole tree.
  std::uint64_t counted = 0;
  std::uint64_t countedTaken = 0;
  std::uint64_t bytesCountedTaken = 0;
  bool countDone = false;
  std::uint64_t bytesCopied = 0;   // copied or moved, the parts of copies under way included
  std::uint64_t bytesPassed = 0;   // the sizes of the files handled without a copy
  std::uint64_t bytesSkipped = 0;  // of those, the sizes of the files -mtime passed over
  std::array<std::uint64_t, kFileOutcomes> outcomes{};
  bool endedEarly = false;
  bool interrupted = false;  // by a termination signal

  std::uint64_t count(fileOutcome outcome) const { return outcomes[static_cast<std::size_t>(outcome)]; }
  // Files with an outcome.
  std::uint64_t handled() const;
  // Files found and not handled (none when more were handled than found).
  std::uint64_t notReached() const;
  // The files the run finds in all, once known: the walk's count when it
  // has ended, else the count ahead's once that has (never fewer than the
  // walk has found so far).
  std::optional<std::uint64_t> total() const;
  // Of the files -mtime takes, those handled and their bytes (the parts of
  // copies under way included).
  std::uint64_t takenHandled() const;
  std::uint64_t bytesTakenHandled() const;
  // Of the files -mtime takes, those still to handle and their bytes; none
  // while the total is unknown.
  std::optional<std::uint64_t> filesLeft() const;
  std::optional<std::uint64_t> bytesLeft() const;
};

// How the texts speak of the run.
struct progressStyle {
  bool move = false;
  bool dryRun = false;  // nothing is copied: no bytes or rate are shown
  NumberStyle numbers{};
};

// How the run is going, measured over the last few seconds, and what that
// makes of the time left, where known.
struct progressPace {
  std::optional<double> bytesPerSecond;  // bytes copied or moved
  std::optional<double> filesPerSecond;  // files -mtime takes, handled
  std::optional<std::chrono::seconds> left;
};

// The time the files and bytes left take at the run's pace so far, a file
// and a byte each costing their share: every file handled what the time with
// no copy or move under way came to per file, every byte handled what the
// time with one under way (`acting`, of `elapsed`) came to per byte. Of the
// files, only those -mtime takes count. None while the total is unknown or
// nothing has been handled; rounded up to the second.
std::optional<std::chrono::seconds> timeLeft(const progressSnapshot& snap,
                                             std::chrono::duration<double> elapsed,
                                             std::chrono::duration<double> acting);

// The status line's text, e.g. "zarn: 1,204 of 5,000 files (24%), 8.5 files/s,
// 3.2 GB copied at 85.0 MB/s, 0:00:41 left, 2 failed"; while the total is not
// known "1,204 of 3,000 files found so far". Parts are left out, the least
// useful first (byte rate, file rate, bytes, "zarn: ", time left,
// percentage), until it fits in `columns`; the counts and failures stay.
std::string statusText(const progressSnapshot& snap, const progressStyle& style, const progressPace& pace,
                       std::size_t columns);

// The closing account, one line with its line end, e.g. "zarn: 5,000 files in
// 0:01:02: 4,980 copied, 12 already in the archive, 3 not supported, 5
// failed; 3.2 GB copied at 51.6 MB/s". Outcomes no file had are left out;
// the counts shown, "not reached" included, add up to the files found. The
// bytes and their rate over the whole run come where bytes were copied or
// moved.
std::string closingAccount(const progressSnapshot& snap, const progressStyle& style,
                           std::chrono::steady_clock::duration elapsed);

// A pace measured over a sliding window of recent samples of a growing count.
class rateMeter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kWindow{5};
  // A pace is known once the samples span this much.
  static constexpr std::chrono::seconds kLeastSpan{1};

  void add(TimePoint at, std::uint64_t value);
  // Per second, over the samples of the last kWindow; none before they span kLeastSpan.
  std::optional<double> perSecond() const;

 private:
  std::deque<std::pair<TimePoint, std::uint64_t>> samples_;
};

// The counters of one run and the paces measured from them.
class runProgress {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  runProgress(progressStyle style, TimePoint start);

  // Any thread. A file the walk hands on (or holds back for -mtime) of `size` bytes.
  void fileFound(std::uint64_t size);
  void walkEnded();
  // Any thread. A file the count ahead of the walk found, and whether -mtime
  // takes it; countEnded once it got through the whole tree.
  void fileCounted(std::uint64_t size, bool taken);
  void countEnded();
  // Any thread. Bytes a copy under way has written, added as they go;
  // fileHandled() settles them.
  void partCopied(std::uint64_t bytes);
  // Any thread, once per file found. A transferred file's size counts as
  // copied (not in a dry run), any other's as passed; `streamed` is what
  // partCopied() was told of the file, taken back now.
  void fileHandled(fileOutcome outcome, std::uint64_t size, std::uint64_t streamed = 0);
  // Any thread. What partCopied() was told of a copy taken back before its
  // file was handled.
  void partDropped(std::uint64_t streamed);
  // Any thread: a copy or move begins or ends. The time with at least one
  // under way is what the bytes cost, in the time left.
  void actingBegan(TimePoint now);
  void actingEnded(TimePoint now);
  // The run stops before every file found was handled.
  void runEndedEarly();
  // A termination signal stopped the run (it ended early too).
  void runInterrupted();

  progressSnapshot snapshot() const;
  // The time with a copy or move under way up to now.
  std::chrono::duration<double> actingTime(TimePoint now) const;

  // The status text now (see statusText). Measures the paces, so calls must
  // not overlap: the status line's mutex orders them.
  std::string statusText(std::size_t columns, TimePoint now);
  // A StatusLine::TextSource calling statusText(); this object must outlive it.
  StatusLine::TextSource textSource();
  // The closing account now (see closingAccount).
  std::string closingAccount(TimePoint now) const;

 private:
  const progressStyle style_;
  const TimePoint start_;

  std::atomic<std::uint64_t> found_{0};
  std::atomic<std::uint64_t> bytesFound_{0};
  std::atomic<bool> walkDone_{false};
  std::atomic<std::uint64_t> counted_{0};
  std::atomic<std::uint64_t> countedTaken_{0};
  std::atomic<std::uint64_t> bytesCountedTaken_{0};
  std::atomic<bool> countDone_{false};
  std::atomic<std::uint64_t> bytesCopied_{0};
  std::atomic<std::uint64_t> bytesUnderWay_{0};
  std::atomic<std::uint64_t> bytesPassed_{0};
  std::atomic<std::uint64_t> bytesSkipped_{0};
  std::array<std::atomic<std::uint64_t>, kFileOutcomes> outcomes_{};
  std::atomic<bool> endedEarly_{false};
  std::atomic<bool> interrupted_{false};

  // Copies and moves under way, since when, and the time with any under
  // way before that.
  mutable std::mutex actingMutex_;
  int acting_ = 0;
  TimePoint actingSince_{};
  std::chrono::steady_clock::duration actedBefore_{};

  rateMeter copiedRate_;
  rateMeter filesRate_;
};

// While alive, a copy or move is under way (runProgress::actingBegan and
// actingEnded); with no progress, nothing.
class actingScope {
 public:
  explicit actingScope(runProgress* progress);
  ~actingScope();
  actingScope(const actingScope&) = delete;
  actingScope& operator=(const actingScope&) = delete;

 private:
  runProgress* progress_;
};

}  // namespace zarn
