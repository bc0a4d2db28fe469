/*
 * Runs small tasks in a TaskGroup and checks how their results reach wait() and the shared
 * Context. A task that returns an error cancels the context, which frees tasks blocked on it, and
 * wait() hands back the error recorded first. Results that tasks leave in the test's locals are
 * read after wait() or the group's destructor, when the tasks are done.
 */
#include "driver/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/queue.h"

namespace zarn {
namespace {

// Blocks until the context is cancelled. The waker may still run after the
// wait is over, so what it touches is shared with it.
void awaitCancel(Context& ctx) {
  struct signal {
    std::mutex mutex;
    std::condition_variable cancelled;
  };
  auto shared = std::make_shared<signal>();
  ctx.addWaker([shared] {
    // Taking the mutex here keeps the notification from falling between the waiter's check of
    // isCancelled() and its sleep, where it would be lost.
    std::lock_guard lock(shared->mutex);
    shared->cancelled.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  shared->cancelled.wait(lock, [&] { return ctx.isCancelled(); });
}

TEST(DriverTaskGroupTest, WaitWithoutFailureReturnsNoneAndCancels) {
  Context ctx;
  std::atomic<int> ran{0};
  {
    TaskGroup group(ctx);
    group.start([&] {
      ++ran;
      return Error();
    });
    group.start([&] {
      ++ran;
      return Error();
    });
    EXPECT_FALSE(group.wait());
  }
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(ctx.isCancelled()) << "the wait cancels the context in any case";
}

TEST(DriverTaskGroupTest, AFailingTransferCancelsABlockedSender) {
  Context ctx;
  SourceFileQueue queue(ctx);
  TaskGroup group(ctx);
  Error walkResult;
  group.start([&] {
    // Nobody ever receives: only the cancellation can end this send.
    walkResult = queue.send(sourceFile{fileInfo{}, "a.jpg"});
    queue.close();
    return walkResult;
  });
  // This failure cancels the context, so the blocked send returns "context canceled" and the first
  // task fails too, but later, so wait() still reports the transfer's error.
  group.start([] { return Error::make("transfer failed"); });
  Error err = group.wait();
  EXPECT_EQ(err.message(), "transfer failed");
  EXPECT_EQ(walkResult.message(), "context canceled");
}

TEST(DriverTaskGroupTest, TheFirstErrorWins) {
  Context ctx;
  TaskGroup group(ctx);
  // Started first but bound to fail last: it returns after the cancellation that the other task's
  // error brings about.
  group.start([&] {
    awaitCancel(ctx);
    return Error::make("second");
  });
  group.start([] { return Error::make("first"); });
  EXPECT_EQ(group.wait().message(), "first");
}

TEST(DriverTaskGroupTest, OneOfTwoSimultaneousFailuresIsRecorded) {
  for (int round = 0; round < 50; ++round) {
    Context ctx;
    TaskGroup group(ctx);
    std::atomic<int> ready{0};
    auto fail = [&](const char* text) {
      // The text is captured by value, as the parameter is gone once fail returns.
      return [&ready, text] {
        ++ready;
        // Each task spins until both have arrived, so the two errors come back close together.
        while (ready.load() < 2) {
          std::this_thread::yield();
        }
        return Error::make(text);
      };
    };
    group.start(fail("a"));
    group.start(fail("b"));
    const std::string message = group.wait().message();
    EXPECT_TRUE(message == "a" || message == "b") << message;
    EXPECT_TRUE(ctx.isCancelled());
  }
}

TEST(DriverTaskGroupTest, DestructorWaitsForRunningTasks) {
  Context ctx;
  std::atomic<bool> finished{false};
  {
    // Without a call to wait(), the destructor at the closing brace is what must hold the test
    // until the task has finished.
    TaskGroup group(ctx);
    group.start([&] {
      std::this_thread::yield();
      finished = true;
      return Error();
    });
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace zarn
