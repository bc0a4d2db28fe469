/*
 * Exercises WorkerThreads through packaged tasks, whose futures show whether a task ran, on which
 * thread, or was dropped. The tests cover how many tasks run at once, what destroying the pool
 * does to running and queued work, and who holds a task after post() fails. Promises and a
 * condition variable fix the order of events, and the 10s timeouts turn a hang into a failed
 * expectation.
 */
#include "util/task_thread.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace zarn {
namespace {

using namespace std::chrono_literals;

using SerialTask = std::packaged_task<int()>;

TEST(WorkerThreadsTest, RunsAsManyTasksAtOnceAsItHasThreadsAndKeepsThem) {
  // With a limit of 1 the tasks must run one after another, while 3 shows that the pool really
  // grows to its limit.
  for (std::size_t most : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE("most " + std::to_string(most));
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
    std::size_t mostAtOnce = 0;
    std::size_t arrived = 0;
    std::vector<std::future<int>> ran;
    {
      WorkerThreads<SerialTask> threads(most);
      for (int i = 0; i < 30; ++i) {
        // first is computed when the task is built, because i has moved on by the time it runs.
        // With most = 3 it is true for i = 0, 1 and 2.
        SerialTask task([&, first = i < static_cast<int>(most)] {
          std::unique_lock lock(mutex);
          mostAtOnce = std::max(mostAtOnce, ++running);
          if (first) {
            // The first `most` tasks wait for one another, so they are all
            // running at one moment unless some never start beside the others.
            ++arrived;
            changed.notify_all();
            // Waiting gives up the mutex, so the other first tasks can enter and raise running
            // while this one still counts.
            changed.wait_for(lock, 10s, [&] { return arrived == most; });
          }
          --running;
          return testing::threadSerial();
        });
        ran.push_back(task.get_future());
        ASSERT_TRUE(threads.post(task));
      }
      // All 30 tasks finish before the pool is destroyed, since destruction drops tasks that have
      // not begun.
      for (auto& done : ran) {
        done.wait();
      }
    }
    std::set<int> seen;
    for (auto& done : ran) {
      seen.insert(done.get());
    }
    EXPECT_EQ(mostAtOnce, most);
    EXPECT_EQ(seen.size(), most) << "a thread for every task instead of one kept for the next";
    // No task may run on the thread that posts it.
    EXPECT_EQ(seen.count(testing::threadSerial()), 0U);
  }
}

TEST(WorkerThreadsTest, EndingLetsTheRunningTaskFinishAndDropsTheOthersUnrun) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::packaged_task<int()> running([&] {
    started.set_value();
    released.wait();
    return 1;
  });
  std::packaged_task<int()> waiting([] { return 2; });
  std::future<int> first = running.get_future();
  std::future<int> second = waiting.get_future();
  auto threads = std::make_unique<WorkerThreads<std::packaged_task<int()>>>(1);
  ASSERT_TRUE(threads->post(running));
  ASSERT_TRUE(threads->post(waiting));
  // Once the first task has started it occupies the single thread, so the second is certain to be
  // still queued when the pool is destroyed.
  started.get_future().wait();
  // Destruction waits for the running task, which is itself waiting for release, so it needs its
  // own thread; doing it here would deadlock.
  std::jthread ending([&threads] { threads.reset(); });
  // A task dropped unrun leaves its future ready with a broken promise.
  const bool dropped = second.wait_for(10s) == std::future_status::ready;
  // Released after the check above, so the drop is seen while the first task is still running.
  release.set_value();
  ending.join();
  EXPECT_TRUE(dropped);
  EXPECT_EQ(first.get(), 1);
  try {
    second.get();
    ADD_FAILURE() << "the waiting task ran";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(WorkerThreadsTest, LeavesTheTaskWithTheCallerWhenNoThreadCanStart) {
  auto report = testing::reportFromChild([] {
    // As a user other than root, a process limit of 0 refuses every new thread.
    const rlimit none{0, 0};
    if (!testing::dropRoot() || ::setrlimit(RLIMIT_NPROC, &none) != 0) {
      return std::string("no limit");
    }
    WorkerThreads<std::packaged_task<int()>> threads(2);
    std::packaged_task<int()> task([] { return 7; });
    std::future<int> result = task.get_future();
    if (threads.post(task)) {
      return std::string("posted");
    }
    // This call works only if the failed post() left the task in place; a moved-from packaged_task
    // would throw instead of returning 7.
    task();
    return "left " + std::to_string(result.get());
  });
  ASSERT_TRUE(report.has_value());
  if (*report == "no limit") {
    GTEST_SKIP() << "could not give up root's privileges and set a process limit of 0";
  }
  EXPECT_EQ(*report, "left 7");
}

}  // namespace
}  // namespace zarn
