#pragma once

// A status line kept at the bottom of a terminal: drawn as "\r" TEXT "\x1b[J"
// "\r", so each drawing overwrites the last in place and the cursor waits at
// the line's start, and erased as "\r\x1b[J" before any other output reaches
// the terminal, then drawn again after it, so other lines stay whole and in
// order. With the cursor at its start, the erase also takes the rows a
// terminal made of the line when it was narrowed and wrapped it. The sinks
// that write to the terminal pass each message through around(); the line
// itself writes to its own sink, which must not step around it. One mutex
// orders the drawing, the other output and the timer. In plain mode
// (standard error is a log, or a terminal that cannot redraw a line) nothing
// is erased: the text is written as a line of its own at a slower pace, and
// other output passes straight through.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/error.h"

namespace zarn {

class Sink;

// The columns text takes on a terminal: wide characters count two, combining
// marks none, each byte that is not valid UTF-8 one.
std::size_t columnsOf(std::string_view text);

// The longest start of text that fits in `columns`, never splitting a character.
std::string_view fitToColumns(std::string_view text, std::size_t columns);

class StatusLine {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The text to show, made to fit `columns` where it can (kNoLimit in plain
  // mode); the line cuts what is longer. Called under the line's mutex.
  using TextSource = std::function<std::string(std::size_t columns, TimePoint now)>;
  using Clock = std::function<TimePoint()>;

  // What the line asks of the terminal it is drawn on, as it draws. A
  // function left empty answers as an undisturbed terminal in the foreground
  // would.
  struct Screen {
    std::function<std::size_t()> width;  // columns; 0: unknown
    // Whether the line may be drawn (or erased) now: not while zarn is a
    // background job of the terminal, where it would write over the shell.
    std::function<bool()> visible;
    // True once after the screen changed under the line (a stop and a
    // continue, a new size): the line is then drawn anew at once.
    std::function<bool()> disturbed;
  };

  enum class Mode { terminal, plain };

  // What erases the line from where it leaves the cursor: fixed, so that a
  // signal handler may write it.
  static constexpr std::string_view kErase = "\r\x1b[J";

  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
  // Columns assumed when the width source knows none.
  static constexpr std::size_t kDefaultColumns = 80;
  // The least time between two texts: on a terminal, and in plain mode.
  static constexpr std::chrono::milliseconds kTerminalInterval{100};
  static constexpr std::chrono::seconds kPlainInterval{10};

  // Nothing is drawn before the mode's interval has passed from construction.
  StatusLine(Mode mode, Sink& out, TextSource text, Screen screen, Clock clock);
  // Stops (see stop()).
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Draws a new text when the interval has passed since the last one, or at
  // once when the screen was disturbed: in place on a terminal (not while
  // other output has left a line unfinished), as a line of its own in plain
  // mode; nothing while the screen is not visible.
  void refresh();

  // Writes message with write(message), the line erased before and drawn
  // again after (with a new text when one is due). After a message that ends
  // without a line end (a question), the line stays away until a message
  // ends one. After stop(), only writes.
  template <class Write>
  void around(std::string_view message, Write&& write) {
    const std::lock_guard lock(mutex_);
    erase();
    write(message);
    putBack(message);
  }

  // Calls refresh() every `period` on a thread of its own, until stop(), so
  // that the line moves on while no other output comes (one large file being
  // copied). Fails as "start the status line timer: reason" when no thread
  // can be started; the line is then drawn only around other output.
  Error startTimer(std::chrono::milliseconds period = kTerminalInterval);

  // Ends the timer and erases the line for good; later output passes
  // straight through. Idempotent.
  void stop();

 private:
  std::chrono::steady_clock::duration interval() const;
  bool due(TimePoint now) const;
  std::size_t usableColumns() const;
  bool visible() const;
  bool disturbed() const;
  void erase();
  void putBack(std::string_view message);
  void drawNew(TimePoint now, std::size_t columns);
  void draw();
  void refreshLocked();
  void runTimer(std::chrono::milliseconds period);

  const Mode mode_;
  Sink& out_;
  TextSource textSource_;
  Screen screen_;
  Clock clock_;

  std::mutex mutex_;
  std::condition_variable timerWake_;
  TimePoint lastText_;
  std::string text_;             // the text last made, already cut to textColumns_
  std::size_t textColumns_ = 0;  // the columns text_ was made for
  bool hasText_ = false;
  bool shown_ = false;     // the line is on the terminal now
  bool lineOpen_ = false;  // other output left the cursor inside a line
  bool stopped_ = false;
  std::thread timer_;
};

}  // namespace zarn
