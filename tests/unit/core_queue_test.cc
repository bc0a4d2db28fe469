#include "core/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"

namespace zarn {
namespace {

sourceFile item(std::string p) {
  return sourceFile{fileInfo{}, std::move(p)};
}

// Waits for a state another thread reaches, never for a length of time.
template <class Condition>
void waitUntil(Condition holds) {
  while (!holds()) {
    std::this_thread::yield();
  }
}

TEST(CoreQueueTest, HandsOverInOrderThenReportsClosed) {
  Context ctx;
  SourceFileQueue queue(ctx);
  std::vector<Error> results;
  std::thread sender([&] {
    for (const char* p : {"a", "b", "c"}) {
      results.push_back(queue.send(item(p)));
    }
    queue.close();
  });
  std::vector<std::string> received;
  while (auto file = queue.receive()) {
    received.push_back(file->path);
  }
  sender.join();
  EXPECT_EQ(received, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(results.size(), 3U);
  for (const Error& err : results) {
    EXPECT_FALSE(err) << err.message();
  }
  EXPECT_FALSE(queue.receive().has_value()) << "a closed queue stays closed";
}

TEST(CoreQueueTest, SendReturnsOnlyOnceTheItemIsTaken) {
  Context ctx;
  SourceFileQueue queue(ctx);
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (const char* p : {"a", "b"}) {
      EXPECT_FALSE(queue.send(item(p)));
      sent.fetch_add(1);
    }
    queue.close();
  });
  // Each send blocks with its item on offer until the item is taken. A queue that
  // kept the item and returned would block only in the next send, with `sent`
  // already past `taken`, or not at all.
  for (int taken = 0; taken < 2; ++taken) {
    SCOPED_TRACE(taken);
    waitUntil([&] { return (sent.load() == taken && queue.blockedThreads() == 1) || sent.load() > taken; });
    EXPECT_EQ(sent.load(), taken) << "send returned before its item was taken";
    ASSERT_TRUE(queue.receive().has_value());
  }
  EXPECT_FALSE(queue.receive().has_value());
  sender.join();
  EXPECT_EQ(sent.load(), 2);
}

TEST(CoreQueueTest, CancellationWakesABlockedSender) {
  Context ctx;
  SourceFileQueue queue(ctx);
  Error result;
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    result = queue.send(item("a"));
    returned = true;
    queue.close();
  });
  waitUntil([&] { return queue.blockedThreads() == 1 || returned.load(); });
  EXPECT_FALSE(returned.load()) << "send returned with nobody receiving";
  ctx.cancel();
  sender.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result.is(Context::cancelledError()));
  EXPECT_EQ(result.message(), "context canceled");
  // The withdrawn item is never delivered.
  EXPECT_FALSE(queue.receive().has_value());
}

TEST(CoreQueueTest, SendOnACancelledContextFailsAtOnce) {
  Context ctx;
  ctx.cancel();
  SourceFileQueue queue(ctx);  // registered after the cancellation
  Error err = queue.send(item("a"));
  EXPECT_EQ(err.message(), "context canceled");
  queue.close();
  EXPECT_FALSE(queue.receive().has_value());
}

TEST(CoreQueueTest, ReceiverWaitsForCloseAndIgnoresCancellation) {
  Context ctx;
  SourceFileQueue queue(ctx);
  ctx.cancel();  // before the receiver starts, so a receiver that watched it would never block
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    EXPECT_FALSE(queue.receive().has_value());
    done = true;
  });
  waitUntil([&] { return queue.blockedThreads() == 1 || done.load(); });
  EXPECT_FALSE(done.load()) << "the receiver drains until the queue is closed";
  queue.close();
  receiver.join();
  EXPECT_TRUE(done.load());
}

TEST(CoreQueueTest, ContextRunsEachWakerOnceAndLateWakersAtOnce) {
  Context ctx;
  int early = 0;
  ctx.addWaker([&] { ++early; });
  EXPECT_FALSE(ctx.err());
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(early, 1);
  int late = 0;
  ctx.addWaker([&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_TRUE(ctx.isCancelled());
  EXPECT_EQ(ctx.err().message(), "context canceled");
}

TEST(CoreQueueTest, QueueGoneBeforeTheCancellationIsNotWoken) {
  Context ctx;
  int woken = 0;
  std::size_t kept = ctx.addWaker([&] { ++woken; });
  { SourceFileQueue shortLived(ctx); }  // unregisters its waker; a later cancel must not touch it
  std::size_t removed = ctx.addWaker([&] { woken += 100; });
  ctx.removeWaker(removed);
  ctx.cancel();
  EXPECT_EQ(woken, 1);
  ctx.removeWaker(kept);  // after the cancellation: harmless
}

}  // namespace
}  // namespace zarn
