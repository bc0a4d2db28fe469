/*
 * Decides whether a run shows its progress, keeps a status line on standard error while it goes
 * on, and writes the closing account at the end. create() ties the line to the counters through
 * showLine(), and finish() takes it down before the account is written. An interactive run gets
 * the counters and the account but no line.
 */
#include "driver/progress_display.h"

#include <unistd.h>

#include <cstdlib>

#include "util/human_format.h"
#include "util/terminal.h"

namespace zarn {

namespace {

std::chrono::steady_clock::time_point now() {
  return std::chrono::steady_clock::now();
}

const char* environmentValue(const char* name) {
  return std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before other threads start
}

}  // namespace

std::unique_ptr<progressDisplay> progressDisplay::create(progressSetting setting, bool move, bool dryRun,
                                                         bool interactive, FdSink& out, FdSink& err) {
  const bool onTerminal = ::isatty(2) == 1;
  // With standard error redirected, automatic gives no display at all, while always gives one
  // whose line is in plain mode.
  const bool wanted =
      setting == progressSetting::always || (onTerminal && setting == progressSetting::automatic);
  if (!wanted) {
    return nullptr;
  }
  const progressStyle style{move, dryRun, numberStyleFromEnvironment()};
  std::unique_ptr<progressDisplay> display(new progressDisplay(style, out, err, onTerminal));
  if (!interactive) {
    const bool inPlace = onTerminal && canRedrawInPlace(environmentValue("TERM"));
    display->showLine(inPlace ? StatusLine::Mode::terminal : StatusLine::Mode::plain, sameTerminal(1, 2),
                      columnsFromValue(environmentValue("COLUMNS")));
  }
  return display;
}

progressDisplay::progressDisplay(const progressStyle& style, FdSink& out, FdSink& err, bool onTerminal)
    : progress_(style, now()), out_(out), err_(err), onTerminal_(onTerminal), lineOut_(2, "/dev/stderr") {}

progressDisplay::~progressDisplay() {
  // The sinks are borrowed, so they must let go of the line before line_ is destroyed with the
  // other members.
  out_.stepAround(nullptr);
  err_.stepAround(nullptr);
}

void progressDisplay::showLine(StatusLine::Mode mode, bool onStandardOutputToo, std::size_t fixedColumns) {
  StatusLine::Screen screen;
  // Zero means no fixed width: the terminal is then asked at each call, so a resize is followed.
  screen.width = [fixedColumns] { return fixedColumns != 0 ? fixedColumns : terminalColumns(2); };
  if (onTerminal_) {
    screen.visible = [] { return inForeground(2); };
  }
  if (mode == StatusLine::Mode::terminal) {
    screen.disturbed = ScreenSignals::takeDisturbance;
  }
  line_ = std::make_unique<StatusLine>(mode, lineOut_, progress_.textSource(), std::move(screen), now);
  if (mode == StatusLine::Mode::terminal) {
    eraseOnTermination_ = std::make_unique<WriteOnTermination>(2, StatusLine::kErase);
    screenSignals_ = std::make_unique<ScreenSignals>(2, StatusLine::kErase);
  }
  err_.stepAround(line_.get());
  if (onStandardOutputToo) {
    out_.stepAround(line_.get());
  }
  // Without a timer the line still moves with every other line written.
  static_cast<void>(line_->startTimer());
}

void progressDisplay::finish(bool endedEarly) {
  // Stopped first, so that no redraw lands after the account. An interactive run has no line to
  // stop.
  if (line_) {
    line_->stop();
  }
  screenSignals_.reset();
  eraseOnTermination_.reset();
  // Recorded before closingAccount() is called, so that the account can take it in.
  if (endedEarly) {
    progress_.runEndedEarly();
  }
  if (!onTerminal_ || inForeground(2)) {
    err_.write(progress_.closingAccount(now()));
  }
}

}  // namespace zarn
