/*
 * Turns what a run reports about its files into a live status text and a closing account. The
 * walk, the count ahead and the transfers add to runProgress's counters; snapshot() copies these
 * in a fixed order, and both texts and the time estimate work from that copy. Bytes given to
 * partCopied must later be taken back by fileHandled or partDropped, or the copied figure stays
 * too high. Making the status text also feeds the two rate meters, whereas the closing account
 * changes nothing.
 */
#include "core/progress.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "util/strings.h"

namespace zarn {

namespace {

std::string_view transferredWord(const progressStyle& style) {
  if (style.dryRun) {
    return style.move ? "would be moved" : "would be copied";
  }
  return style.move ? "moved" : "copied";
}

std::string_view filesWord(std::uint64_t count) {
  return count == 1 ? "file" : "files";
}

std::string count(std::uint64_t value, const progressStyle& style) {
  return formatCount(value, style.numbers);
}

// One piece of the status text; pieces with a higher rank are left out first
// when the text does not fit (0: always kept).
struct statusPart {
  std::string text;
  int dropRank = 0;
};

// Keeps the order of the parts and leaves out those ranked keptRanks or higher: with 4, ranks 0 to
// 3 stay.
std::string joined(const std::vector<statusPart>& parts, int keptRanks) {
  std::string out;
  for (const statusPart& part : parts) {
    if (part.dropRank < keptRanks) {
      out += part.text;
    }
  }
  return out;
}

}  // namespace

std::uint64_t progressSnapshot::handled() const {
  std::uint64_t sum = 0;
  for (std::uint64_t n : outcomes) {
    sum += n;
  }
  return sum;
}

// The subtraction is unsigned, so the test keeps it from wrapping to a huge number.
std::uint64_t progressSnapshot::notReached() const {
  const std::uint64_t done = handled();
  return found > done ? found - done : 0;
}

// Once the walk is done, what it found is exact and replaces the count ahead. Before that the
// count may be overtaken: 100 counted but 103 found gives 103. None while neither has ended.
std::optional<std::uint64_t> progressSnapshot::total() const {
  if (walkDone) {
    return found;
  }
  if (countDone) {
    return std::max(counted, found);
  }
  return std::nullopt;
}

std::uint64_t progressSnapshot::takenHandled() const {
  return handled() - count(fileOutcome::skippedByMtime);
}

// fileHandled adds a skipped file's size to both bytesPassed and bytesSkipped, so it is subtracted
// here to leave only the files inside the -mtime window. Bytes of files still being copied are
// included.
std::uint64_t progressSnapshot::bytesTakenHandled() const {
  const std::uint64_t done = bytesCopied + bytesPassed;
  return done > bytesSkipped ? done - bytesSkipped : 0;
}

// With 50 found, 10 of them skipped, 60 taken by the count ahead and 25 taken files handled, this
// gives 60 - 25 = 35 during the walk and 40 - 25 = 15 once it is done.
std::optional<std::uint64_t> progressSnapshot::filesLeft() const {
  if (!walkDone && !countDone) {
    return std::nullopt;
  }
  // Not clamped: it relies on snapshot() reading the outcomes before found, so the skipped files
  // are among those found.
  const std::uint64_t foundTaken = found - count(fileOutcome::skippedByMtime);
  const std::uint64_t taken = walkDone ? foundTaken : std::max(countedTaken, foundTaken);
  const std::uint64_t done = takenHandled();
  return taken > done ? taken - done : 0;
}

std::optional<std::uint64_t> progressSnapshot::bytesLeft() const {
  if (!walkDone && !countDone) {
    return std::nullopt;
  }
  const std::uint64_t foundTaken = bytesFound > bytesSkipped ? bytesFound - bytesSkipped : 0;
  const std::uint64_t taken = walkDone ? foundTaken : std::max(bytesCountedTaken, foundTaken);
  const std::uint64_t done = bytesTakenHandled();
  return taken > done ? taken - done : 0;
}

// Splits the elapsed time in two: acting time is scaled by bytes, the rest by files. With 10 s
// elapsed, 6 s of it acting, 20 files and 300 MB done, and 10 files and 100 MB left, that is
// 4/20*10 + 6/300*100 = 4 s. The result is rounded up.
std::optional<std::chrono::seconds> timeLeft(const progressSnapshot& snap,
                                             std::chrono::duration<double> elapsed,
                                             std::chrono::duration<double> acting) {
  const std::optional<std::uint64_t> files = snap.filesLeft();
  const std::optional<std::uint64_t> bytes = snap.bytesLeft();
  const std::uint64_t doneFiles = snap.takenHandled();
  const std::uint64_t doneBytes = snap.bytesTakenHandled();
  if (!files || !bytes || (doneFiles == 0 && doneBytes == 0)) {
    return std::nullopt;
  }
  // Holding the acting time within the elapsed time keeps otherSeconds from going negative.
  const double actingSeconds = std::clamp(acting.count(), 0.0, std::max(elapsed.count(), 0.0));
  const double otherSeconds = std::max(elapsed.count(), 0.0) - actingSeconds;
  double left = 0;
  if (doneFiles > 0) {
    left += otherSeconds / static_cast<double>(doneFiles) * static_cast<double>(*files);
  }
  if (doneBytes > 0) {
    left += actingSeconds / static_cast<double>(doneBytes) * static_cast<double>(*bytes);
  }
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::ceil(left)));
}

std::string statusText(const progressSnapshot& snap, const progressStyle& style, const progressPace& pace,
                       std::size_t columns) {
  // The order is the order of sacrifice, from the end: the byte rate goes first and the percentage
  // last. A new rank belongs between kept and all.
  enum rank : int { kept = 0, percentage, left, name, bytes, fileRate, byteRate, all };
  const std::uint64_t handled = snap.handled();
  const std::optional<std::uint64_t> total = snap.total();
  std::vector<statusPart> parts;
  parts.push_back({"zarn: ", name});
  if (total) {
    parts.push_back(
        {strCat(count(handled, style), " of ", count(*total, style), " ", filesWord(*total)), kept});
    if (*total > 0) {
      // Integer division rounds down, so 199 of 200 shows 99% and 100% appears only when every
      // file of the total is handled.
      const std::uint64_t percent = std::min<std::uint64_t>(handled, *total) * 100 / *total;
      parts.push_back({strCat(" (", std::to_string(percent), "%)"), percentage});
    }
  } else {
    parts.push_back({strCat(count(handled, style), " of ", count(snap.found, style), " ",
                            filesWord(snap.found), " found so far"),
                     kept});
  }
  if (pace.filesPerSecond) {
    parts.push_back({strCat(", ", formatRate(*pace.filesPerSecond, style.numbers), " files/s"), fileRate});
  }
  if (!style.dryRun) {
    parts.push_back(
        {strCat(", ", formatSize(snap.bytesCopied, style.numbers), " ", transferredWord(style)), bytes});
    if (pace.bytesPerSecond) {
      const auto perSecond = static_cast<std::uint64_t>(std::llround(*pace.bytesPerSecond));
      parts.push_back({strCat(" at ", formatSize(perSecond, style.numbers), "/s"), byteRate});
    }
  }
  if (pace.left) {
    parts.push_back({strCat(", ", formatDuration(*pace.left), " left"), left});
  }
  if (const std::uint64_t failed = snap.count(fileOutcome::failed); failed > 0) {
    parts.push_back({strCat(", ", count(failed, style), " failed"), kept});
  }

  int keptRanks = all;
  std::string text = joined(parts, keptRanks);
  // Each pass drops the parts whose rank equals the lowered keptRanks. The loop stops at
  // percentage, where only the kept parts remain, so the text can still be wider than columns.
  while (keptRanks > percentage && columnsOf(text) > columns) {
    --keptRanks;
    text = joined(parts, keptRanks);
  }
  return text;
}

std::string closingAccount(const progressSnapshot& snap, const progressStyle& style,
                           std::chrono::steady_clock::duration elapsed) {
  const auto wholeSeconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  std::string out = "zarn: ";
  if (snap.endedEarly) {
    out +=
        strCat(snap.interrupted ? "interrupted after " : "ended early after ", formatDuration(wholeSeconds),
               ", ", count(snap.found, style), " ", filesWord(snap.found), " found");
  } else {
    out += strCat(count(snap.found, style), " ", filesWord(snap.found), " in ", formatDuration(wholeSeconds));
  }
  // The order here is the order in the text. An outcome left out of this list would be counted in
  // found but not named.
  const std::pair<fileOutcome, std::string_view> outcomes[] = {
      {fileOutcome::transferred, transferredWord(style)},
      {fileOutcome::alreadyThere, "already in the archive"},
      {fileOutcome::notSupported, "not supported"},
      {fileOutcome::skippedByMtime, "skipped by -mtime"},
      {fileOutcome::overIndexLimit, "over the index limit"},
      {fileOutcome::noCaptureDate, "without a capture date"},
      {fileOutcome::declined, "declined"},
      {fileOutcome::failed, "failed"},
  };
  // Becomes a comma only after a count has been written, so zero counts leave no stray
  // punctuation.
  std::string_view separator = ": ";
  const auto add = [&](std::uint64_t n, std::string_view what) {
    if (n > 0) {
      out += strCat(separator, count(n, style), " ", what);
      separator = ", ";
    }
  };
  for (const auto& [outcome, what] : outcomes) {
    add(snap.count(outcome), what);
  }
  add(snap.notReached(), "not reached");
  if (!style.dryRun && snap.bytesCopied > 0) {
    out += strCat("; ", formatSize(snap.bytesCopied, style.numbers), " ", transferredWord(style));
    // Uses the unrounded time, not wholeSeconds, so a run shorter than a second still gets a rate.
    const std::chrono::duration<double> seconds = elapsed;
    if (seconds.count() > 0) {
      const double perSecond = static_cast<double>(snap.bytesCopied) / seconds.count();
      out += strCat(" at ", formatSize(static_cast<std::uint64_t>(std::llround(perSecond)), style.numbers),
                    "/s");
    }
  }
  out += "\n";
  return out;
}

// Samples must arrive in time order. With a window of 10 s and samples at 0, 4, 9 and now 15, the
// window starts at 5: the sample at 0 goes and the one at 4 stays as the base. Two samples are
// kept even after a long gap, so a rate can still be formed.
void rateMeter::add(TimePoint at, std::uint64_t value) {
  samples_.emplace_back(at, value);
  // The oldest sample kept is the last one at or before the window's start.
  while (samples_.size() > 2 && samples_[1].first <= at - kWindow) {
    samples_.pop_front();
  }
}

std::optional<double> rateMeter::perSecond() const {
  if (samples_.size() < 2) {
    return std::nullopt;
  }
  const auto& [firstAt, firstValue] = samples_.front();
  const auto& [lastAt, lastValue] = samples_.back();
  const std::chrono::duration<double> span = lastAt - firstAt;
  // A very short span would give a wild rate, and a value that fell, as the copied bytes do after
  // partDropped, would wrap in the unsigned subtraction.
  if (span < kLeastSpan || lastValue < firstValue) {
    return std::nullopt;
  }
  return static_cast<double>(lastValue - firstValue) / span.count();
}

// The zero samples at the start give the first status text a base to measure its rates from.
runProgress::runProgress(progressStyle style, TimePoint start) : style_(std::move(style)), start_(start) {
  copiedRate_.add(start, 0);
  filesRate_.add(start, 0);
}

void runProgress::fileFound(std::uint64_t size) {
  bytesFound_ += size;
  ++found_;
}

void runProgress::walkEnded() {
  walkDone_ = true;
}

void runProgress::fileCounted(std::uint64_t size, bool taken) {
  ++counted_;
  if (taken) {
    bytesCountedTaken_ += size;
    ++countedTaken_;
  }
}

void runProgress::countEnded() {
  countDone_ = true;
}

void runProgress::partCopied(std::uint64_t bytes) {
  bytesUnderWay_ += bytes;
}

// The file's size is settled in full whatever was streamed, and streamed is what partCopied
// reported for it. In a dry run a transferred file counts as passed, so the copied bytes stay
// unchanged.
void runProgress::fileHandled(fileOutcome outcome, std::uint64_t size, std::uint64_t streamed) {
  if (outcome == fileOutcome::transferred && !style_.dryRun) {
    bytesCopied_ += size;
  } else {
    bytesPassed_ += size;
    if (outcome == fileOutcome::skippedByMtime) {
      bytesSkipped_ += size;
    }
  }
  // Settled before the part is taken back: see snapshot().
  bytesUnderWay_ -= streamed;
  ++outcomes_[static_cast<std::size_t>(outcome)];
}

// Takes the part back without counting the file as handled; its outcome still has to come through
// fileHandled.
void runProgress::partDropped(std::uint64_t streamed) {
  bytesUnderWay_ -= streamed;
}

// Only the step from none to one acting starts the clock, so overlapping actions count once: one
// from 0 to 5 s and another from 3 to 8 s make 8 s, not 10.
void runProgress::actingBegan(TimePoint now) {
  const std::lock_guard lock(actingMutex_);
  if (acting_++ == 0) {
    actingSince_ = now;
  }
}

void runProgress::actingEnded(TimePoint now) {
  const std::lock_guard lock(actingMutex_);
  // The decrement has to come before the time comparison, so that the action is closed even when
  // now is not later than the start. Callers read the clock before taking the lock, so times can
  // arrive out of order.
  if (acting_ > 0 && --acting_ == 0 && now > actingSince_) {
    actedBefore_ += now - actingSince_;
  }
}

// Adds the span still open without closing it, so a long copy shows in the estimate while it runs.
std::chrono::duration<double> runProgress::actingTime(TimePoint now) const {
  const std::lock_guard lock(actingMutex_);
  std::chrono::steady_clock::duration acted = actedBefore_;
  if (acting_ > 0 && now > actingSince_) {
    acted += now - actingSince_;
  }
  return acted;
}

void runProgress::runEndedEarly() {
  endedEarly_ = true;
}

void runProgress::runInterrupted() {
  // Set before endedEarly_, while snapshot() reads them the other way round, so an interrupted run
  // is not reported as merely ended early.
  interrupted_ = true;
  endedEarly_ = true;
}

progressSnapshot runProgress::snapshot() const {
  progressSnapshot snap;
  // A file is counted found before it is handled, and the walk ends after
  // its last file: reading the outcomes first and walkDone before what was
  // found, a snapshot never shows more handled than found, nor a finished
  // walk short of files; the same holds for the skipped bytes against the
  // passed and the found ones, and for the count ahead, read after its end.
  // The bytes under way are read before the settled ones, so a file settling
  // in between is counted twice for a moment, never missed.
  for (std::size_t i = 0; i < kFileOutcomes; ++i) {
    snap.outcomes[i] = outcomes_[i];
  }
  snap.bytesSkipped = bytesSkipped_;
  const std::uint64_t underWay = bytesUnderWay_;
  snap.bytesCopied = bytesCopied_ + underWay;
  snap.bytesPassed = bytesPassed_;
  snap.endedEarly = endedEarly_;
  snap.interrupted = interrupted_;
  snap.walkDone = walkDone_;
  snap.found = found_;
  snap.bytesFound = bytesFound_;
  snap.countDone = countDone_;
  snap.counted = counted_;
  snap.countedTaken = countedTaken_;
  snap.bytesCountedTaken = bytesCountedTaken_;
  return snap;
}

// Every call adds a sample to both meters, which have no lock of their own: calls must not
// overlap, and now must not go back.
std::string runProgress::statusText(std::size_t columns, TimePoint now) {
  const progressSnapshot snap = snapshot();
  copiedRate_.add(now, snap.bytesCopied);
  filesRate_.add(now, snap.takenHandled());
  const progressPace pace{copiedRate_.perSecond(), filesRate_.perSecond(),
                          timeLeft(snap, now - start_, actingTime(now))};
  // The qualifier is needed because the member of the same name hides the free function.
  return zarn::statusText(snap, style_, pace, columns);
}

StatusLine::TextSource runProgress::textSource() {
  // Captures this, so the runProgress must outlive the returned source and stay at the same
  // address.
  return [this](std::size_t columns, TimePoint now) { return statusText(columns, now); };
}

std::string runProgress::closingAccount(TimePoint now) const {
  return zarn::closingAccount(snapshot(), style_, now - start_);
}

// With a null progress the scope does nothing, so callers need no test of their own. Otherwise the
// destructor ends the action on every way out of the block, early returns included.
actingScope::actingScope(runProgress* progress) : progress_(progress) {
  if (progress_ != nullptr) {
    progress_->actingBegan(std::chrono::steady_clock::now());
  }
}

actingScope::~actingScope() {
  if (progress_ != nullptr) {
    progress_->actingEnded(std::chrono::steady_clock::now());
  }
}

}  // namespace zarn
