/*
 * Checks, byte by byte, how a one-line progress display is drawn, kept away and redrawn around
 * other output, and how text and terminals are measured for it. Most tests drive a bench whose
 * clock, width and screen flags they set by hand: they change one of these, call refresh() or
 * say(), then compare what take() returns. As take() also empties the sink, each expectation
 * covers the bytes written since the one before, so the order of steps within a test matters. One
 * test lets a real timer thread draw into a locking sink, and another writes through descriptors
 * of a pseudo-terminal.
 */
#include "util/status_line.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"
#include "util/fd.h"
#include "util/output.h"
#include "util/strings.h"
#include "util/terminal.h"

namespace zarn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::StringSink;

// The carriage return goes to column 0 and ESC [ J clears from there to the end of the screen.
constexpr std::string_view kErase = "\r\x1b[J";

// The text goes over the old one from column 0, ESC [ J clears what a longer old text left behind
// it, and the last return puts the cursor back at column 0, where the next output starts.
std::string drawn(std::string_view text) {
  return "\r" + std::string(text) + "\x1b[J\r";
}

// A status line on a StringSink, with a clock and a width the test sets and
// a text it changes at will; the columns each text was made for are kept.
struct lineBench {
  // The callbacks capture this, so a bench must stay where it was made: a copy or a move would
  // leave them reading the old object.
  explicit lineBench(StatusLine::Mode mode = StatusLine::Mode::terminal)
      : line(
            mode, out,
            [this](std::size_t columns, StatusLine::TimePoint) {
              asked.push_back(columns);
              return text;
            },
            StatusLine::Screen{[this] { return width; }, [this] { return visible; },
                               [this] { return std::exchange(disturbed, false); }},
            [this] { return now; }) {}

  void advance(std::chrono::steady_clock::duration by) { now += by; }
  // Writes a message through the line, into the same sink, as a stepping sink does.
  void say(std::string_view message) {
    // Message, erasing and redrawing all end up in the one string, so a test sees their order too.
    line.around(message, [this](std::string_view m) { out.write(m); });
  }
  std::string take() {
    std::string written = out.text();
    out.clear();
    return written;
  }

  StringSink out;
  std::string text = "zarn: 3 of 9 files";
  // Leaves 39 columns for the text, more than the 18 that the default text takes.
  std::size_t width = 40;
  bool visible = true;
  // Reading it through the callback sets it back to false, so a test sets it again before each
  // refresh that is to see a disturbance.
  bool disturbed = false;
  // Time moves by advance() alone, so how long a test really runs has no effect on what is due.
  StatusLine::TimePoint now{};
  std::vector<std::size_t> asked;
  // Declared last: the sink and the values its callbacks read are then made before it and
  // destroyed after it.
  StatusLine line;
};

TEST(UtilStatusLineTest, DrawsInPlaceAtMostOncePerInterval) {
  lineBench b;
  b.line.refresh();
  b.advance(StatusLine::kTerminalInterval - milliseconds(1));
  b.line.refresh();
  EXPECT_EQ(b.take(), "") << "nothing before the first interval";

  b.advance(milliseconds(1));
  b.line.refresh();
  EXPECT_EQ(b.take(), drawn("zarn: 3 of 9 files"));

  b.text = "zarn: 4 of 9 files";
  // Two steps of 50 ms: at 50 ms after the draw nothing may be written, at 100 ms the new text
  // must be. This holds for an interval above 50 ms and up to 100 ms.
  b.advance(milliseconds(50));
  b.line.refresh();
  EXPECT_EQ(b.take(), "") << "not again within the interval";
  b.advance(milliseconds(50));
  b.line.refresh();
  EXPECT_EQ(b.take(), drawn("zarn: 4 of 9 files"));

  b.advance(seconds(1));
  b.line.refresh();
  EXPECT_EQ(b.take(), "") << "an unchanged text is not written again";
  // The draws at the first interval and 100 ms later asked for a text, and so did the last
  // refresh, which found it unchanged. The refreshes that came too early did not ask.
  EXPECT_EQ(b.asked.size(), 3U);
}

TEST(UtilStatusLineTest, OtherOutputStepsAroundTheLine) {
  lineBench b;
  b.say("before the line\n");
  EXPECT_EQ(b.take(), "before the line\n") << "no line drawn yet, nothing to erase or put back";

  b.advance(seconds(1));
  b.line.refresh();
  b.take();
  // The new text stays unseen at first: the clock has not moved since the draw, so the line is put
  // back with the text it already had.
  b.text = "zarn: 4 of 9 files";
  b.say("copy a.jpg -> x/a.jpg\n");
  EXPECT_EQ(b.take(), strCat(kErase, "copy a.jpg -> x/a.jpg\n", drawn("zarn: 3 of 9 files")))
      << "within the interval the same text comes back";

  b.advance(StatusLine::kTerminalInterval);
  // No refresh() is needed here: writing a message is itself an occasion to make a due text.
  b.say("copy b.jpg -> x/b.jpg\n");
  EXPECT_EQ(b.take(), strCat(kErase, "copy b.jpg -> x/b.jpg\n", drawn("zarn: 4 of 9 files")))
      << "a due text is made anew";
}

TEST(UtilStatusLineTest, StaysAwayWhileOtherOutputLeavesALineUnfinished) {
  lineBench b;
  b.advance(seconds(1));
  b.line.refresh();
  b.take();

  // Without a newline at its end the message leaves the cursor in the middle of a line, so the
  // status is erased for it but not put back.
  b.say("do you want to copy a.jpg -> x/a.jpg? [y/n]: ");
  EXPECT_EQ(b.take(), strCat(kErase, "do you want to copy a.jpg -> x/a.jpg? [y/n]: "));
  b.advance(seconds(1));
  b.line.refresh();
  EXPECT_EQ(b.take(), "") << "the question's line is not drawn over";

  b.say("skipped a.jpg\n");
  EXPECT_EQ(b.take(), strCat("skipped a.jpg\n", drawn("zarn: 3 of 9 files")))
      << "nothing to erase, back once the line is ended";
}

TEST(UtilStatusLineTest, FitsTheTextToTheTerminalLessOneColumn) {
  struct widthCase {
    std::size_t width;
    std::size_t columnsAsked;
    std::string shown;
  };
  // One column is kept free. The text has 18 characters: width 19 leaves 18 and shows it whole,
  // width 18 leaves 17 and cuts the final "s". Width 1 leaves 0, and then not even the erasing
  // bytes are written, though a text is still asked for.
  const widthCase cases[] = {
      {40, 39, drawn("zarn: 3 of 9 files")},
      {10, 9, drawn("zarn: 3 o")},
      {19, 18, drawn("zarn: 3 of 9 files")},
      {18, 17, drawn("zarn: 3 of 9 file")},
      {0, StatusLine::kDefaultColumns - 1, drawn("zarn: 3 of 9 files")},  // no size known
      {1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    lineBench b;
    b.width = c.width;
    b.advance(seconds(1));
    b.line.refresh();
    EXPECT_EQ(b.take(), c.shown);
    EXPECT_EQ(b.asked, std::vector<std::size_t>{c.columnsAsked});
  }
}

TEST(UtilStatusLineTest, ATerminalGrownOrShrunkGetsANewTextAtOnce) {
  lineBench b;
  b.advance(seconds(1));
  b.line.refresh();
  b.take();
  // The clock stands still, so within the interval the old text would come back; the changed width
  // alone makes the line ask again, now for 9 columns.
  b.width = 10;
  b.say("line\n");
  EXPECT_EQ(b.take(), strCat(kErase, "line\n", drawn("zarn: 3 o")));
  EXPECT_EQ(b.asked, (std::vector<std::size_t>{39, 9}));
}

TEST(UtilStatusLineTest, StopErasesTheLineForGood) {
  lineBench b;
  b.line.stop();
  EXPECT_EQ(b.take(), "") << "nothing shown, nothing erased";

  lineBench shown;
  shown.advance(seconds(1));
  shown.line.refresh();
  shown.take();
  shown.line.stop();
  // A second stop() adds nothing: the expected output holds a single erase.
  shown.line.stop();
  EXPECT_EQ(shown.take(), kErase);
  shown.advance(seconds(1));
  shown.line.refresh();
  shown.say("failed to transfer a.jpg\n");
  EXPECT_EQ(shown.take(), "failed to transfer a.jpg\n");
}

TEST(UtilStatusLineTest, NothingIsDrawnOrErasedWhileTheScreenIsNotVisible) {
  lineBench b;
  b.visible = false;
  b.advance(seconds(1));
  b.line.refresh();
  b.say("copy a.jpg -> x/a.jpg\n");
  EXPECT_EQ(b.take(), "copy a.jpg -> x/a.jpg\n") << "a background job writes its lines, never the status";

  b.visible = true;
  b.advance(seconds(1));
  b.line.refresh();
  EXPECT_EQ(b.take(), drawn("zarn: 3 of 9 files")) << "back in the foreground";

  b.visible = false;
  // The line drawn before counts as gone from here on, which is why the next message, visible
  // again, is followed by a draw but not preceded by an erase.
  b.say("copy b.jpg -> x/b.jpg\n");
  EXPECT_EQ(b.take(), "copy b.jpg -> x/b.jpg\n") << "no erase: it would take the shell's line";
  b.visible = true;
  b.say("copy c.jpg -> x/c.jpg\n");
  EXPECT_EQ(b.take(), strCat("copy c.jpg -> x/c.jpg\n", drawn("zarn: 3 of 9 files")));

  lineBench plain(StatusLine::Mode::plain);
  plain.visible = false;
  plain.advance(StatusLine::kPlainInterval);
  plain.line.refresh();
  EXPECT_EQ(plain.take(), "");
}

TEST(UtilStatusLineTest, ADisturbedScreenGetsTheLineAnewAtOnce) {
  lineBench b;
  b.advance(seconds(1));
  b.line.refresh();
  b.take();
  b.advance(milliseconds(10));
  b.line.refresh();
  EXPECT_EQ(b.take(), "") << "within the interval, undisturbed";

  b.disturbed = true;
  // Width 12 leaves 11 columns, which cut the text just after the space behind "of".
  b.width = 12;
  b.line.refresh();
  EXPECT_EQ(b.take(), drawn("zarn: 3 of ")) << "a new size: drawn at once, at that size";
  b.disturbed = true;
  b.line.refresh();
  EXPECT_EQ(b.take(), drawn("zarn: 3 of ")) << "the same text, drawn again after a stop";

  lineBench plain(StatusLine::Mode::plain);
  plain.disturbed = true;
  plain.line.refresh();
  EXPECT_EQ(plain.take(), "") << "plain lines keep their pace";
}

TEST(UtilStatusLineTest, PlainModeWritesWholeLinesNeverErased) {
  lineBench b(StatusLine::Mode::plain);
  b.advance(StatusLine::kPlainInterval - milliseconds(1));
  b.line.refresh();
  b.say("copy a.jpg -> x/a.jpg\n");
  EXPECT_EQ(b.take(), "copy a.jpg -> x/a.jpg\n");

  b.advance(milliseconds(1));
  b.line.refresh();
  b.say("copy b.jpg -> x/b.jpg\n");
  EXPECT_EQ(b.take(), "zarn: 3 of 9 files\ncopy b.jpg -> x/b.jpg\n");
  // The bench is 40 columns wide, yet plain mode passes kNoLimit instead of 39.
  EXPECT_EQ(b.asked, std::vector<std::size_t>{StatusLine::kNoLimit}) << "a log line is never cut";

  b.advance(seconds(5));
  b.line.refresh();
  b.line.stop();
  EXPECT_EQ(b.take(), "");
}

// A sink that many threads may write and the test waits on.
class WatchedSink final : public Sink {
 public:
  void write(std::string_view message) override {
    {
      const std::lock_guard lock(mutex_);
      text_.append(message);
    }
    changed_.notify_all();
  }
  // The condition looks at all the text so far, so a part written before the wait began is found
  // too.
  void waitFor(std::string_view part) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return text_.find(part) != std::string::npos; });
  }
  std::string text() {
    const std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

TEST(UtilStatusLineTest, TheTimerMovesTheLineOnUntilStopped) {
  WatchedSink out;
  // Atomic, as the callbacks run on the timer's thread while the test reads the count and calls
  // refresh() itself.
  std::atomic<int> calls{0};
  std::atomic<std::int64_t> ticks{0};
  // Each reading of the clock is a second later, so every tick is due.
  StatusLine line(
      StatusLine::Mode::terminal, out,
      [&](std::size_t, StatusLine::TimePoint) { return "tick " + std::to_string(++calls); },
      StatusLine::Screen{[] { return std::size_t{80}; }, {}, {}},
      [&] { return StatusLine::TimePoint(seconds(++ticks)); });
  ASSERT_FALSE(line.startTimer(milliseconds(1)));
  // The test has not called refresh() yet, so a third text can come from the timer alone.
  out.waitFor(drawn("tick 3"));
  line.stop();
  const std::string written = out.text();
  // Ending with the erase shows that no tick drew after it.
  EXPECT_TRUE(written.ends_with(kErase)) << written;
  const int callsAtStop = calls;
  line.refresh();
  EXPECT_EQ(calls, callsAtStop);
}

TEST(UtilStatusLineTest, ColumnsCountCharactersByTheirWidth) {
  struct fitCase {
    std::string text;
    std::size_t columns;
    std::size_t textColumns;
    std::string fitted;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\xaf"
  // followed directly by "234", or "\xff" by "b", would be read as one longer escape. In the
  // combining case the mark is kept though the one column is already full, as it needs none.
  const fitCase cases[] = {
      {"", 5, 0, ""},
      {"plain", 5, 5, "plain"},
      {"plain", 4, 5, "plai"},
      {"plain", 0, 5, ""},
      {"h\xc3\xa9llo", 2, 5, "h\xc3\xa9"},                 // héllo: é is one column
      {"\xe6\x97\xa5\xe6\x9c\xac", 3, 4, "\xe6\x97\xa5"},  // 日本: two columns each
      {"\xe6\x97\xa5\xe6\x9c\xac", 1, 4, ""},              // never half a character
      {"e\xcc\x81x", 1, 2, "e\xcc\x81"},                   // a combining mark takes none
      {"1\xe2\x80\xaf"
       "234",
       2, 5, "1\xe2\x80\xaf"},  // a narrow no-break space
      {"a\xff"
       "b",
       2, 3, "a\xff"},  // a stray byte counts one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(columnsOf(c.text), c.textColumns);
    EXPECT_EQ(fitToColumns(c.text, c.columns), c.fitted);
  }
}

// A pseudo-terminal of a given width, its output passed on unchanged (no
// "\r\n" for "\n"), so the bytes a program writes are the bytes read here.
class Pty {
 public:
  explicit Pty(unsigned short columns) {
    // O_NOCTTY, here and when the other side is opened, keeps the pseudo-terminal from becoming
    // this process's controlling terminal, which the foreground test relies on.
    master_ = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    // EXPECT and not ASSERT, since a fatal assertion returns from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(master_) << "posix_openpt";
    EXPECT_EQ(::grantpt(master_.get()), 0);
    // Must come before the terminal side is opened, which fails while it is still locked.
    EXPECT_EQ(::unlockpt(master_.get()), 0);
    char name[64] = {};
    EXPECT_EQ(::ptsname_r(master_.get(), name, sizeof name), 0);
    auto opened = openFile(name, O_RDWR | O_NOCTTY);
    EXPECT_TRUE(opened.has_value());
    if (opened) {
      terminal_ = std::move(*opened);
    }
    struct termios modes {};
    ::tcgetattr(terminal_.get(), &modes);
    ::cfmakeraw(&modes);
    ::tcsetattr(terminal_.get(), TCSANOW, &modes);
    struct winsize size {};
    size.ws_col = columns;
    size.ws_row = 24;
    ::ioctl(terminal_.get(), TIOCSWINSZ, &size);
  }

  // The descriptor still belongs to the Pty and is valid as long as that lives.
  int terminal() const { return terminal_.get(); }

  // What was written to the terminal so far: reads until `size` bytes came,
  // or none more come for a long while.
  std::string read(std::size_t size) {
    std::string text;
    char buf[4096];
    // One read may bring just a part of what was written, so parts are gathered. On a timeout or
    // an error the text so far is returned, and the caller's comparison shows what is missing.
    while (text.size() < size) {
      struct pollfd ready {
        master_.get(), POLLIN, 0
      };
      if (::poll(&ready, 1, 5000) != 1) {
        break;
      }
      const ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  Fd master_;
  Fd terminal_;
};

TEST(UtilStatusLineTest, SinksOnATerminalStepAroundTheLine) {
  Pty pty(16);
  const int tty = pty.terminal();
  EXPECT_EQ(terminalColumns(tty), 16U);
  // A second descriptor for the same terminal, as standard output and standard error often are:
  // they must be recognised as one although the numbers differ.
  const Fd again(::dup(tty));
  EXPECT_TRUE(sameTerminal(tty, again.get()));
  auto pipe = makePipe();
  ASSERT_TRUE(pipe.has_value());
  EXPECT_FALSE(sameTerminal(tty, pipe->second.get()));
  EXPECT_EQ(terminalColumns(pipe->second.get()), 0U);

  StatusLine::TimePoint now{};
  FdSink lineOut(tty, "/dev/pts");
  StatusLine line(
      StatusLine::Mode::terminal, lineOut,
      [](std::size_t, StatusLine::TimePoint) { return std::string("zarn: 1,204 of 5,000 files"); },
      StatusLine::Screen{[tty] { return terminalColumns(tty); }, {}, {}}, [&] { return now; });
  FdSink out(again.get(), "/dev/stdout");
  FdSink err(tty, "/dev/stderr");
  // Both sinks now write through the line, so they must not write after it is gone; being declared
  // after it, they are destroyed first.
  out.stepAround(&line);
  err.stepAround(&line);

  // The clock moves once, so the text is made once and put back after each message. Width 16
  // leaves 15 columns, which end at the space after "of".
  now += seconds(1);
  line.refresh();
  out.write("copy a.jpg -> x/a.jpg\n");
  err.write("failed to transfer b.jpg\n");
  line.stop();
  out.write("after\n");
  const std::string expected =
      strCat(drawn("zarn: 1,204 of "), kErase, "copy a.jpg -> x/a.jpg\n", drawn("zarn: 1,204 of "), kErase,
             "failed to transfer b.jpg\n", drawn("zarn: 1,204 of "), kErase, "after\n");
  EXPECT_EQ(pty.read(expected.size()), expected);
  EXPECT_FALSE(out.failure());
}

TEST(UtilTerminalTest, ColumnsFromTheEnvironment) {
  // The whole value must be digits: a sign, a space or a trailing letter gives 0, the same as no
  // value. 99999 is still taken, 100000 is not.
  const std::pair<const char*, std::size_t> cases[] = {
      {nullptr, 0}, {"", 0},    {"80", 80}, {"132", 132},     {"0", 0},      {"-80", 0},
      {" 80", 0},   {"80x", 0}, {"1e3", 0}, {"99999", 99999}, {"100000", 0},
  };
  for (const auto& [value, columns] : cases) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    EXPECT_EQ(columnsFromValue(value), columns);
  }
}

TEST(UtilTerminalTest, OnlyTerminalsThatEraseToTheEndRedrawInPlace) {
  // What counts is whether the terminal understands the ESC [ J that the status line writes, so
  // vt52, with its different sequence, is refused, as are unset and unknown names.
  const std::pair<const char*, bool> cases[] = {
      {"xterm-256color", true}, {"tmux-256color", true},
      {"screen", true},         {"linux", true},
      {"vt100", true},  // its erase carries padding
      {"vt52", false},  // erases with ESC J
      {"dumb", false},          {"", false},
      {nullptr, false},         {"no-such-terminal", false},
  };
  for (const auto& [term, can] : cases) {
    SCOPED_TRACE(term == nullptr ? "unset" : term);
    EXPECT_EQ(canRedrawInPlace(term), can);
  }
}

TEST(UtilTerminalTest, AProcessWithoutThatTerminalCountsAsInTheForeground) {
  Pty pty(40);
  EXPECT_TRUE(inForeground(pty.terminal())) << "not this process's controlling terminal";
  auto pipe = makePipe();
  ASSERT_TRUE(pipe.has_value());
  // A pipe has no foreground process group at all, and the answer must still be yes, or output
  // that is no terminal would count as hidden.
  EXPECT_TRUE(inForeground(pipe->second.get()));
}

}  // namespace
}  // namespace zarn
