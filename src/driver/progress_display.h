#pragma once

// What a person at a terminal sees of a run beside its per-file lines: a
// status line kept at the bottom while the run goes on, and one closing line
// that accounts for every file found.

#include <chrono>
#include <memory>

#include "core/progress.h"
#include "util/output.h"
#include "util/screen_signals.h"
#include "util/status_line.h"
#include "util/termination.h"

namespace zarn {

// ZARN_PROGRESS: unset shows both on a terminal; 0 never; 1 also where
// standard error is not a terminal, as plain lines.
enum class progressSetting { automatic, never, always };

class progressDisplay {
 public:
  // Nothing when neither is wanted: ZARN_PROGRESS=0, or unset with standard
  // error not a terminal. Otherwise the counters, and a status line on `err`
  // (and on `out` when it is the same terminal) unless the run is interactive,
  // where a question must stay the last thing on the screen. The line is
  // drawn in place where the terminal can do it (TERM), else written as
  // plain lines; its width is COLUMNS when that is set, else the terminal's.
  // The texts speak of moves or copies, done or (dryRun) only shown, in the
  // numbers of the environment's locale. Reads the environment: call it
  // before other threads start.
  static std::unique_ptr<progressDisplay> create(progressSetting setting, bool move, bool dryRun,
                                                 bool interactive, FdSink& out, FdSink& err);

  // Takes the line off both sinks.
  ~progressDisplay();
  progressDisplay(const progressDisplay&) = delete;
  progressDisplay& operator=(const progressDisplay&) = delete;

  runProgress& progress() { return progress_; }

  // Whether a status line is shown on a terminal, where counting the files
  // ahead of the walk gives it a total early (and nowhere else).
  bool watched() const { return line_ != nullptr && onTerminal_; }

  // Erases the status line for good and writes the closing account on
  // standard error, unless zarn is a background job of that terminal then;
  // endedEarly when an error ended the run before every file found was
  // handled.
  void finish(bool endedEarly);

 private:
  progressDisplay(const progressStyle& style, FdSink& out, FdSink& err, bool onTerminal);
  void showLine(StatusLine::Mode mode, bool onStandardOutputToo, std::size_t fixedColumns);

  runProgress progress_;
  FdSink& out_;
  FdSink& err_;
  const bool onTerminal_;  // standard error is a terminal
  FdSink lineOut_;         // the line's own writes, which do not step around it
  std::unique_ptr<StatusLine> line_;
  // A run ended by Ctrl-C leaves no status line on the screen.
  std::unique_ptr<WriteOnTermination> eraseOnTermination_;
  // Nor does one stopped by Ctrl-Z; a continue or a new size draws it anew.
  std::unique_ptr<ScreenSignals> screenSignals_;
};

}  // namespace zarn
