/*
 * Measures text in terminal columns and keeps one redrawable line in step with other output. Timer
 * ticks and refresh() go through refreshLocked(), other output through erase() and putBack(); on a
 * terminal both paths meet in drawNew(), which makes and cuts the text, and draw(), which writes
 * it. These drawing methods rely on their caller holding mutex_, and once stopped_ is set under it
 * nothing more is drawn.
 */
#include "util/status_line.h"

#include <utf8proc.h>

#include <algorithm>
#include <system_error>

#include "util/output.h"
#include "util/strings.h"
#include "util/unicode.h"

namespace zarn {

namespace {

std::size_t columnsOfChar(const DecodedChar& c) {
  if (c.codePoint < 0) {
    return 1;
  }
  return static_cast<std::size_t>(std::max(utf8proc_charwidth(c.codePoint), 0));
}

}  // namespace

std::size_t columnsOf(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedChar c = decodeUtf8(text, pos);
    columns += columnsOfChar(c);
    pos += c.length;
  }
  return columns;
}

std::string_view fitToColumns(std::string_view text, std::size_t columns) {
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const DecodedChar c = decodeUtf8(text, pos);
    used += columnsOfChar(c);
    // Only a character that overruns the limit ends the loop, so combining marks after the last
    // fitting one stay with it. With 3 columns, two wide characters bring used to 2, then 4, and
    // the cut falls after the first.
    if (used > columns) {
      break;
    }
    pos += c.length;
  }
  return text.substr(0, pos);
}

StatusLine::StatusLine(Mode mode, Sink& out, TextSource text, Screen screen, Clock clock)
    : mode_(mode),
      out_(out),
      textSource_(std::move(text)),
      screen_(std::move(screen)),
      clock_(std::move(clock)),
      lastText_(clock_()) {}

StatusLine::~StatusLine() {
  stop();
}

void StatusLine::refresh() {
  const std::lock_guard lock(mutex_);
  refreshLocked();
}

Error StatusLine::startTimer(std::chrono::milliseconds period) {
  const std::lock_guard lock(mutex_);
  if (stopped_ || timer_.joinable()) {
    return {};
  }
  try {
    // The new thread first waits for mutex_, held here, so timer_ is assigned before any tick.
    timer_ = std::thread([this, period] { runTimer(period); });
  } catch (const std::system_error& e) {
    return Error::fromErrno("start the status line timer", e.code().value());
  }
  return {};
}

void StatusLine::stop() {
  {
    const std::lock_guard lock(mutex_);
    if (stopped_) {
      return;
    }
    erase();
    stopped_ = true;
  }
  timerWake_.notify_all();
  // Joined with mutex_ released: runTimer() must take it again to leave its wait, so joining under
  // it would deadlock.
  if (timer_.joinable()) {
    timer_.join();
  }
}

std::chrono::steady_clock::duration StatusLine::interval() const {
  if (mode_ == Mode::terminal) {
    return kTerminalInterval;
  }
  return kPlainInterval;
}

bool StatusLine::due(TimePoint now) const {
  return now - lastText_ >= interval();
}

// One column is left free: writing into the last one makes some terminals
// wrap at once, and the next "\r" would then go back to the wrong line.
std::size_t StatusLine::usableColumns() const {
  std::size_t columns = screen_.width ? screen_.width() : 0;
  if (columns == 0) {
    columns = kDefaultColumns;
  }
  return columns - 1;
}

bool StatusLine::visible() const {
  return !screen_.visible || screen_.visible();
}

bool StatusLine::disturbed() const {
  return screen_.disturbed && screen_.disturbed();
}

// A line that went into the background with zarn stays as it is: an erase
// now would take the shell's line instead.
void StatusLine::erase() {
  if (shown_) {
    if (visible()) {
      out_.write(kErase);
    }
    shown_ = false;
  }
}

void StatusLine::putBack(std::string_view message) {
  if (stopped_ || mode_ != Mode::terminal || message.empty()) {
    return;
  }
  lineOpen_ = !message.ends_with('\n');
  if (lineOpen_) {
    return;
  }
  const TimePoint now = clock_();
  const std::size_t columns = usableColumns();
  // A text cut for another width is made anew before it is due, since on a narrower screen it
  // would wrap. Otherwise the last text is drawn again; before the first one exists, nothing is.
  if (disturbed() || due(now) || (hasText_ && columns != textColumns_)) {
    drawNew(now, columns);
  } else if (hasText_) {
    draw();
  }
}

void StatusLine::drawNew(TimePoint now, std::size_t columns) {
  std::string text(fitToColumns(textSource_(columns, now), columns));
  lastText_ = now;
  textColumns_ = columns;
  hasText_ = true;
  if (shown_ && text == text_) {
    return;  // already on the terminal as it is
  }
  text_ = std::move(text);
  draw();
}

void StatusLine::draw() {
  if (!visible()) {
    shown_ = false;
    return;
  }
  if (text_.empty()) {
    erase();
    return;
  }
  out_.write(strCat("\r", text_, "\x1b[J\r"));
  shown_ = true;
}

void StatusLine::refreshLocked() {
  if (stopped_) {
    return;
  }
  const TimePoint now = clock_();
  if (mode_ == Mode::plain) {
    if (due(now)) {
      if (visible()) {
        out_.write(strCat(textSource_(kNoLimit, now), "\n"));
      }
      // The time advances even when nothing was visible, so a skipped line is not made up for
      // later.
      lastText_ = now;
    }
    return;
  }
  // Whatever a disturbed screen shows of the line, the next drawing replaces it.
  const bool anew = disturbed();
  if (anew) {
    // Otherwise drawNew() would skip a text equal to the last one.
    shown_ = false;
  }
  if ((anew || due(now)) && !lineOpen_) {
    drawNew(now, usableColumns());
  }
}

void StatusLine::runTimer(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  // The wait gives up mutex_ and yields false when the period runs out, so each timeout is one
  // tick; stop() makes it true and ends the loop.
  while (!timerWake_.wait_for(lock, period, [this] { return stopped_; })) {
    refreshLocked();
  }
}

}  // namespace zarn
