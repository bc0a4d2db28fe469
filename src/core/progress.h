#pragma once

// What a run has done so far, as counters that the walk and the transfer
// threads bump as they go (atomics: no lock, no waiting), and the texts made
// from them: the status line while the run goes on, the closing account at its
// end. The counters are read whole into a snapshot; the texts are plain
// functions of a snapshot, the rates and the elapsed time.
//
// Wiring, once the run knows its mode (a status line is not shown in an
// interactive run, nor when ZARN_PROGRESS is 0):
//   runProgress progress(progressStyle{opts.move, opts.dryRun, numberStyleFromEnvironment()},
//                        std::chrono::steady_clock::now());
//   FdSink lineOut(2, "/dev/stderr");  // the line's own writes, not stepped around
//   StatusLine line(StatusLine::Mode::terminal, lineOut, progress.textSource(),
//                   [] { return terminalColumns(2); }, [] { return std::chrono::steady_clock::now(); });
//   errOut.stepAround(&line);
//   if (sameTerminal(1, 2)) { out.stepAround(&line); }
//   (void)line.startTimer();  // no thread: the line still moves with the output
// Mode::plain when standard error is not a terminal and ZARN_PROGRESS is 1.
// The walk calls fileFound (and fileHandled(skippedByMtime) for a file outside
// the -mtime window) and walkEnded; the loop calls fileHandled once per file
// it takes, and partCopied as a large copy goes on if it likes. At the end:
// runEndedEarly() if the run stops with files left, line.stop(), then
// errOut.write(progress.closingAccount(now)).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "util/human_format.h"
#include "util/status_line.h"

namespace zarn {

// What became of a file the walk found. transferred is copied or moved (in a
// dry run: would have been); noCaptureDate is left in place by
// ZARN_UNDATED=skip; declined is a "no" in an interactive run.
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
  std::uint64_t bytesCopied = 0;  // copied or moved, the file under way included
  std::uint64_t bytesPassed = 0;  // the sizes of the files handled without a copy
  std::array<std::uint64_t, kFileOutcomes> outcomes{};
  bool endedEarly = false;

  std::uint64_t count(fileOutcome outcome) const { return outcomes[static_cast<std::size_t>(outcome)]; }
  // Files with an outcome.
  std::uint64_t handled() const;
  // Files found and not handled (none when more were handled than found).
  std::uint64_t notReached() const;
  // Bytes of the files found still to copy or pass (none at least).
  std::uint64_t bytesToGo() const;
};

// How the texts speak of the run.
struct progressStyle {
  bool move = false;
  bool dryRun = false;  // nothing is copied: no bytes or rate are shown
  NumberStyle numbers{};
};

// Bytes per second over the last few seconds, where known.
struct progressRates {
  std::optional<double> copied;   // bytes copied or moved
  std::optional<double> overall;  // bytes copied or passed: the pace the time left is reckoned from
};

// The status line's text, e.g. "zarn: 1,204 of 5,000 files (24%), 3.2 GB
// copied at 85.0 MB/s, 0:00:41 left, 2 failed"; while the walk goes on
// "1,204 of 3,000 files found so far". Parts are left out, the least useful
// first (rate, bytes, "zarn: ", time left, percentage), until it fits in
// `columns`; the counts and failures stay.
std::string statusText(const progressSnapshot& snap, const progressStyle& style, const progressRates& rates,
                       std::size_t columns);

// The closing account, one line with its line end, e.g. "zarn: 5,000 files in
// 0:01:02: 4,980 copied, 12 already in the archive, 3 not supported, 5
// failed". Outcomes no file had are left out; the counts shown, "not reached"
// included, add up to the files found.
std::string closingAccount(const progressSnapshot& snap, const progressStyle& style,
                           std::chrono::seconds elapsed);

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

// The counters of one run and the rates measured from them.
class runProgress {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  runProgress(progressStyle style, TimePoint start);

  // Any thread. A file the walk hands on (or holds back for -mtime) of `size` bytes.
  void fileFound(std::uint64_t size);
  void walkEnded();
  // Any thread. Bytes of the file under way copied so far, added as they go;
  // fileHandled() settles them.
  void partCopied(std::uint64_t bytes);
  // Any thread, once per file found. A transferred file's size counts as
  // copied (not in a dry run), any other's as passed.
  void fileHandled(fileOutcome outcome, std::uint64_t size);
  // The run stops before every file found was handled.
  void runEndedEarly();

  progressSnapshot snapshot() const;

  // The status text now (see statusText). Measures the rates, so calls must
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
  std::atomic<std::uint64_t> bytesCopied_{0};
  std::atomic<std::uint64_t> bytesUnderWay_{0};
  std::atomic<std::uint64_t> bytesPassed_{0};
  std::array<std::atomic<std::uint64_t>, kFileOutcomes> outcomes_{};
  std::atomic<bool> endedEarly_{false};

  rateMeter copiedRate_;
  rateMeter overallRate_;
};

}  // namespace zarn
