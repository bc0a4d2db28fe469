/*
 * Decides whether a run shows progress, and owns the counters and the status line when it does.
 * create returns null when nothing is wanted; otherwise showLine hooks the line into the sinks,
 * finish retires it and prints the totals, and the destructor unhooks it.
 */
#include "driver/progress_display.h"

#include <unistd.h>

#include "util/human_format.h"

namespace zarn {

namespace {

std::chrono::steady_clock::time_point now() {
  return std::chrono::steady_clock::now();
}

}  // namespace

std::unique_ptr<progressDisplay> progressDisplay::create(progressSetting setting, bool move, bool dryRun,
                                                         bool interactive, FdSink& out, FdSink& err) {
  const bool onTerminal = ::isatty(2) == 1;
  const bool wanted =
      setting == progressSetting::always || (onTerminal && setting == progressSetting::automatic);
  if (!wanted) {
    return nullptr;
  }
  const progressStyle style{move, dryRun, numberStyleFromEnvironment()};
  // The constructor is private, so make_unique can't reach it.
  std::unique_ptr<progressDisplay> display(new progressDisplay(style, out, err));
  // Without a line, line_ stays null and finish still writes the account.
  if (!interactive) {
    display->showLine(onTerminal ? StatusLine::Mode::terminal : StatusLine::Mode::plain, sameTerminal(1, 2));
  }
  return display;
}

progressDisplay::progressDisplay(const progressStyle& style, FdSink& out, FdSink& err)
    : progress_(style, now()), out_(out), err_(err), lineOut_(2, "/dev/stderr") {}

// The sinks outlive this object and hold a raw pointer to the line, so it is cleared before line_
// is destroyed.
progressDisplay::~progressDisplay() {
  out_.stepAround(nullptr);
  err_.stepAround(nullptr);
}

void progressDisplay::showLine(StatusLine::Mode mode, bool onStandardOutputToo) {
  line_ = std::make_unique<StatusLine>(
      mode, lineOut_, progress_.textSource(), [] { return terminalColumns(2); }, now);
  // The escape sequence returns to column one and clears the line; in plain output it would be
  // stray bytes.
  if (mode == StatusLine::Mode::terminal) {
    eraseOnTermination_ = std::make_unique<WriteOnTermination>(2, "\r\x1b[K");
  }
  err_.stepAround(line_.get());
  if (onStandardOutputToo) {
    out_.stepAround(line_.get());
  }
  // Without a timer the line still moves with every other line written.
  static_cast<void>(line_->startTimer());
}

void progressDisplay::finish(bool endedEarly) {
  if (line_) {
    line_->stop();
  }
  // Dropped only after the line has stopped, since until then a termination must still erase it.
  eraseOnTermination_.reset();
  if (endedEarly) {
    progress_.runEndedEarly();
  }
  err_.write(progress_.closingAccount(now()));
}

}  // namespace zarn
