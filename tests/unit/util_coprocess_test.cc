/*
 * Checks a child process driven through pipes for its input, output and errors, and the thread
 * that such a child is tied to. The usual order is start, write, close the input, read until both
 * outputs end, then closeAndWait. Failures to start or to write have to come back as errors, and a
 * child must not outlive the thread that started it.
 */
#include "util/coprocess.h"

#include <signal.h>
#include <sys/wait.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/task_thread.h"

namespace zarn {
namespace {

// Reads until both of the child's output streams end.
void readToEnd(Coprocess& child, std::string& output, std::string& errors) {
  // The two streams may end at different times, so both are asked.
  while (!child.outputEnded() || !child.errorsEnded()) {
    auto got = child.readSome(output, errors, 10'000);
    // A failed or false result leaves the loop, which might otherwise never end. The assertion
    // returns from this helper only, not from the test that called it.
    ASSERT_TRUE(got && *got);
  }
}

TEST(CoprocessTest, TalksThroughItsThreePipes) {
  // The list begins with the child's argv[0]. The shell marks its two answers differently, so
  // swapped pipes would show.
  auto child =
      Coprocess::start("/bin/sh", {"sh", "-c", "read line; echo \"out:$line\"; echo \"err:$line\" >&2"});
  ASSERT_TRUE(child) << child.error().message();
  // An Error tests true when something failed, so false means that the line was written.
  EXPECT_FALSE((*child)->writeInput("hello\n"));
  (*child)->closeInput();
  std::string output;
  std::string errors;
  readToEnd(**child, output, errors);
  EXPECT_EQ(output, "out:hello\n");
  EXPECT_EQ(errors, "err:hello\n");
  auto status = (*child)->closeAndWait();
  ASSERT_TRUE(status);
  // The status is in the raw form of wait, so the exit code has to be taken out with the macros.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(CoprocessTest, AFailedExecIsTheStartsFailure) {
  for (const char* path : {"/nonexistent/program", "/dev/null"}) {
    SCOPED_TRACE(path);
    auto child = Coprocess::start(path, {"program"});
    ASSERT_FALSE(child);
    // One path does not exist and the other exists but cannot be executed. Their second
    // characters, n and d, pick the expected reason.
    EXPECT_EQ(child.error().message(),
              std::string("fork/exec ") + path + ": " +
                  (path[1] == 'n' ? "no such file or directory" : "permission denied"));
  }
}

TEST(CoprocessTest, WritingToAChildThatHasGoneIsAnErrorNotASignal) {
  auto child = Coprocess::start("/bin/true", {"true"});
  ASSERT_TRUE(child) << child.error().message();
  std::string output;
  std::string errors;
  // The child must be gone before the write: while it still held its end of the pipe, the line
  // would go into the pipe's buffer and succeed.
  readToEnd(**child, output, errors);
  ::waitid(P_PID, static_cast<id_t>((*child)->pid()), nullptr, WEXITED | WNOWAIT);  // gone, not reaped
  Error err = (*child)->writeInput("more\n");
  EXPECT_EQ(err.message(), "write input of /bin/true: broken pipe");
  sigset_t pending;
  ::sigpending(&pending);
  // SIGPIPE would end the process by default. It must not be left pending either, or it could
  // strike later, when unblocked.
  EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0);
}

TEST(CoprocessTest, AChildDiesWithTheThreadThatStartedIt) {
  Result<std::unique_ptr<Coprocess>> child = std::unexpected(Error::make("not started"));
  {
    // The thread ends with this block while the Coprocess object lives on outside, so it is not
    // the object's destructor that ends the child.
    TaskThread starter;
    child = starter.run([] { return Coprocess::start("/bin/sleep", {"sleep", "60"}); });
  }
  ASSERT_TRUE(child) << child.error().message();
  // Looked at, not reaped: the destructor reaps it.
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>((*child)->pid()), &ended, WEXITED | WNOWAIT), 0);
  // Death by SIGKILL rules out that sleep simply ran out.
  EXPECT_EQ(ended.si_code, CLD_KILLED);
  EXPECT_EQ(ended.si_status, SIGKILL);
}

TEST(TaskThreadTest, RunsEveryTaskOnOneThreadOfItsOwn) {
  TaskThread thread;
  std::set<std::thread::id> seen;
  std::vector<std::thread> callers;
  std::mutex seenMutex;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      for (int j = 0; j < 25; ++j) {
        // Each value belongs to one task, such as 224 for caller 2 and task 24, so a result handed
        // to the wrong caller would be noticed.
        auto [id, value] = thread.run([i, j] { return std::pair{std::this_thread::get_id(), i * 100 + j}; });
        EXPECT_EQ(value, i * 100 + j);
        const std::lock_guard lock(seenMutex);
        seen.insert(id);
      }
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  // One id over all 100 tasks, and not the test's own, shows that neither the callers nor this
  // thread ran any.
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_NE(*seen.begin(), std::this_thread::get_id());
}

}  // namespace
}  // namespace zarn
