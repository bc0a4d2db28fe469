#include "util/termination.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testutil.h"

namespace zarn {
namespace {

using testing::reportOrEnd;

// The state ("R", "S", …) of a thread of this process.
std::string threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? "" : text.substr(end + 2, 1);
}

// A thread that stops nowhere: what a caller of endIfTerminationBegun is left
// with should it return when it must not.
[[noreturn]] void stayForever() {
  for (;;) {
    ::pause();
  }
}

// endIfTerminationBegun in each state a termination can be in, in a child
// process of its own: how the child ended and what it wrote on the way.
TEST(TerminationTest, EndIfTerminationBegunEndsByTheSignalOnceNothingHoldsItBack) {
  struct endCase {
    const char* name;
    std::function<void(int report)> run;
    int signal;  // the signal the child ends by, 0 for exit status 0
    std::string written;
  };
  const endCase cases[] = {
      {"no signal has arrived",
       [](int report) {
         installTerminationHandlers();
         endIfTerminationBegun();
         reportOrEnd(report, "returned");
       },
       0, "returned"},
      {"held back by a scope of this thread",
       [](int report) {
         installTerminationHandlers();
         // Never closed: the child ends with _exit, not by the signal.
         static auto* const heldOpen = new TerminationDeferred;
         static_cast<void>(heldOpen);
         ::raise(SIGTERM);
         endIfTerminationBegun();
         reportOrEnd(report, "returned");
       },
       0, "returned"},
      {"held back by a scope of another thread",
       [](int report) {
         installTerminationHandlers();
         const pid_t caller = ::gettid();
         std::atomic<bool> held{false};
         std::atomic<bool> calling{false};
         std::thread holder([&] {
           {
             const TerminationDeferred deferred;
             ::raise(SIGTERM);
             held = true;
             // Closed only once the caller waits, or stays, in pause.
             while (!calling || threadState(caller) != "S") {
               ::usleep(1000);
             }
             reportOrEnd(report, "closing ");
           }
           stayForever();
         });
         while (!held) {
           ::usleep(1000);
         }
         reportOrEnd(report, "waiting ");
         calling = true;
         endIfTerminationBegun();
         reportOrEnd(report, "returned ");
         stayForever();
       },
       SIGTERM, "waiting closing "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto end = testing::endOfChild(c.run);
    ASSERT_TRUE(end) << "no child could be made";
    if (c.signal == 0) {
      EXPECT_TRUE(WIFEXITED(end->status) && WEXITSTATUS(end->status) == 0) << end->status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(end->status) && WTERMSIG(end->status) == c.signal) << end->status;
    }
    EXPECT_EQ(end->text, c.written);
  }
}

}  // namespace
}  // namespace zarn
