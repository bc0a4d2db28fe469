#include "util/screen_signals.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "testutil.h"
#include "util/fd.h"

namespace zarn {
namespace {

TEST(UtilScreenSignalsTest, AContinueOrANewSizeAsksOnceForTheLineAnew) {
  {
    const ScreenSignals signals(-1, "");
    EXPECT_FALSE(ScreenSignals::takeDisturbance());
    for (int signal : {SIGWINCH, SIGCONT}) {
      SCOPED_TRACE(signal);
      ASSERT_EQ(::raise(signal), 0);
      ASSERT_EQ(::raise(signal), 0);
      EXPECT_TRUE(ScreenSignals::takeDisturbance());
      EXPECT_FALSE(ScreenSignals::takeDisturbance()) << "once, however many came";
    }
    const ScreenSignals second(-1, "");
    ASSERT_EQ(::raise(SIGWINCH), 0);
    EXPECT_TRUE(ScreenSignals::takeDisturbance()) << "the first one's handlers stay";
  }
  ASSERT_EQ(::raise(SIGWINCH), 0);  // ignored again, as by default
  EXPECT_FALSE(ScreenSignals::takeDisturbance());
}

// In a child: Ctrl-Z writes the erase, then the child stops as by default;
// continued, it finds the line to be drawn anew and can be stopped again.
TEST(UtilScreenSignalsTest, AStopWritesTheEraseThenStopsTheProcess) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe.has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A group of its own, whose parent is in another group of the session:
    // the kernel drops a stop signal to a group without one (an orphaned
    // group), as the test's own group may be.
    ::setpgid(0, 0);
    const ScreenSignals signals(pipe->second.get(), "\r\x1b[J");
    int status = 0;
    for (int stop = 0; stop < 2; ++stop) {
      ::raise(SIGTSTP);  // returns once continued
      status = status * 2 + (ScreenSignals::takeDisturbance() ? 0 : 1);
    }
    ::_exit(status);
  }
  pipe->second = Fd();
  for (int stop = 0; stop < 2; ++stop) {
    SCOPED_TRACE(stop);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
    char erase[8] = {};
    EXPECT_EQ(::read(pipe->first.get(), erase, sizeof erase), 4);
    EXPECT_EQ(std::string(erase), "\r\x1b[J");
    ASSERT_EQ(::kill(child, SIGCONT), 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a continue did not ask for the line anew";
}

}  // namespace
}  // namespace zarn
