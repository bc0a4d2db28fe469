/*
 * Counts what a run finds and handles, and words those counts as a live status line and a closing
 * account. The walk and the transfer report through runProgress, whose snapshot() gathers the
 * counters into plain values; the free functions turn such a snapshot into text. Each status text
 * also feeds two rate meters, from which the copy speed and the time left are taken. The order in
 * which counters are written and read matters, since a snapshot may fall between two updates.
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

// Keeps the parts whose rank is below keptRanks, in the order they were added, so the order on
// screen does not depend on the ranks.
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

std::uint64_t progressSnapshot::notReached() const {
  const std::uint64_t done = handled();
  return found > done ? found - done : 0;
}

std::uint64_t progressSnapshot::bytesToGo() const {
  const std::uint64_t done = bytesCopied + bytesPassed;
  // The bytes done can exceed those found, as when a settling file is counted twice for a moment;
  // the unsigned difference would then wrap to a huge number.
  return bytesFound > done ? bytesFound - done : 0;
}

std::string statusText(const progressSnapshot& snap, const progressStyle& style, const progressRates& rates,
                       std::size_t columns) {
  // The order of the names is the order of importance: parts go from the right, first rate, then
  // bytes, name, timeLeft and percentage. A new rank belongs before "all", which must stay the
  // highest.
  enum rank : int { kept = 0, percentage, timeLeft, name, bytes, rate, all };
  const std::uint64_t handled = snap.handled();
  std::vector<statusPart> parts;
  parts.push_back({"zarn: ", name});
  parts.push_back({strCat(count(handled, style), " of ", count(snap.found, style), " ", filesWord(snap.found),
                          snap.walkDone ? "" : " found so far"),
                   kept});
  // A percentage needs a final total, so it waits for the end of the walk. Division rounds down:
  // 199 of 200 shows 99%, and 100% appears only when every file is handled.
  if (snap.walkDone && snap.found > 0) {
    const std::uint64_t percent = std::min<std::uint64_t>(handled, snap.found) * 100 / snap.found;
    parts.push_back({strCat(" (", std::to_string(percent), "%)"), percentage});
  }
  if (!style.dryRun) {
    parts.push_back(
        {strCat(", ", formatSize(snap.bytesCopied, style.numbers), " ", transferredWord(style)), bytes});
    if (rates.copied) {
      const auto perSecond = static_cast<std::uint64_t>(std::llround(*rates.copied));
      parts.push_back({strCat(" at ", formatSize(perSecond, style.numbers), "/s"), rate});
    }
  }
  if (snap.walkDone && rates.overall && *rates.overall > 0) {
    // Rounded up, so that 10 bytes to go at 4 bytes per second read as 3 seconds and the line does
    // not say 0 while bytes remain.
    const double seconds = std::ceil(static_cast<double>(snap.bytesToGo()) / *rates.overall);
    const auto left = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
    parts.push_back({strCat(", ", formatDuration(left), " left"), timeLeft});
  }
  if (const std::uint64_t failed = snap.count(fileOutcome::failed); failed > 0) {
    parts.push_back({strCat(", ", count(failed, style), " failed"), kept});
  }

  int keptRanks = all;
  std::string text = joined(parts, keptRanks);
  // Each pass lowers the limit by one and so drops one rank: from 6 to 5 the rate goes, and at 1
  // only the kept parts remain. That text is returned even if it is still wider than the columns.
  while (keptRanks > percentage && columnsOf(text) > columns) {
    --keptRanks;
    text = joined(parts, keptRanks);
  }
  return text;
}

std::string closingAccount(const progressSnapshot& snap, const progressStyle& style,
                           std::chrono::seconds elapsed) {
  std::string out = "zarn: ";
  if (snap.endedEarly) {
    out += strCat("ended early after ", formatDuration(elapsed), ", ", count(snap.found, style), " ",
                  filesWord(snap.found), " found");
  } else {
    out += strCat(count(snap.found, style), " ", filesWord(snap.found), " in ", formatDuration(elapsed));
  }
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
  // The first count printed follows a colon and the later ones a comma. With every count at zero,
  // neither appears.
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
  out += "\n";
  return out;
}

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
  // The copied total can fall, because the bytes under way are cleared when a file ends without
  // being transferred. The unsigned subtraction below would wrap, so no rate is given then.
  if (span < kLeastSpan || lastValue < firstValue) {
    return std::nullopt;
  }
  return static_cast<double>(lastValue - firstValue) / span.count();
}

runProgress::runProgress(progressStyle style, TimePoint start) : style_(std::move(style)), start_(start) {
  // The zero sample at the start lets the first status text already have two samples to compare.
  copiedRate_.add(start, 0);
  overallRate_.add(start, 0);
}

void runProgress::fileFound(std::uint64_t size) {
  // The size goes in before the count, and snapshot() reads them the other way round, so a file
  // counted as found has its bytes included.
  bytesFound_ += size;
  ++found_;
}

void runProgress::walkEnded() {
  walkDone_ = true;
}

void runProgress::partCopied(std::uint64_t bytes) {
  bytesUnderWay_ += bytes;
}

void runProgress::fileHandled(fileOutcome outcome, std::uint64_t size) {
  // A dry run writes nothing, so its would-be transfers count as passed and bytesCopied gets no
  // settled bytes.
  if (outcome == fileOutcome::transferred && !style_.dryRun) {
    bytesCopied_ += size;
  } else {
    bytesPassed_ += size;
  }
  // Cleared only after the size is settled, and the outcome is counted last, so a snapshot that
  // shows the file as handled also has its bytes.
  bytesUnderWay_ = 0;
  ++outcomes_[static_cast<std::size_t>(outcome)];
}

void runProgress::runEndedEarly() {
  endedEarly_ = true;
}

progressSnapshot runProgress::snapshot() const {
  progressSnapshot snap;
  // A file is counted found before it is handled, and the walk ends after
  // its last file: reading the outcomes first and walkDone before what was
  // found, a snapshot never shows more handled than found, nor a finished
  // walk short of files. The bytes under way are read before the settled
  // ones, so a file settling in between is counted twice for a moment, never
  // missed.
  for (std::size_t i = 0; i < kFileOutcomes; ++i) {
    snap.outcomes[i] = outcomes_[i];
  }
  const std::uint64_t underWay = bytesUnderWay_;
  snap.bytesCopied = bytesCopied_ + underWay;
  snap.bytesPassed = bytesPassed_;
  snap.endedEarly = endedEarly_;
  snap.walkDone = walkDone_;
  snap.found = found_;
  snap.bytesFound = bytesFound_;
  return snap;
}

// Every call adds a sample to both meters, without a lock of its own, so calls must not overlap,
// and now should not run backwards.
std::string runProgress::statusText(std::size_t columns, TimePoint now) {
  const progressSnapshot snap = snapshot();
  copiedRate_.add(now, snap.bytesCopied);
  overallRate_.add(now, snap.bytesCopied + snap.bytesPassed);
  return zarn::statusText(snap, style_, progressRates{copiedRate_.perSecond(), overallRate_.perSecond()},
                          columns);
}

StatusLine::TextSource runProgress::textSource() {
  // The returned function holds a bare pointer to this object, which must outlive its use.
  return [this](std::size_t columns, TimePoint now) { return statusText(columns, now); };
}

std::string runProgress::closingAccount(TimePoint now) const {
  // The cast cuts off fractions, so 59.9 seconds count as 59.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start_);
  return zarn::closingAccount(snapshot(), style_, elapsed);
}

}  // namespace zarn
