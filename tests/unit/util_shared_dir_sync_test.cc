#include "util/shared_dir_sync.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zarn {
namespace {

// A flush that can be held open: each call records itself, tells `started`,
// then waits for its release and fails or succeeds as asked.
class heldFlushes {
 public:
  Error flush(const std::string& dir) {
    std::promise<void> release;
    std::future<void> released = release.get_future();
    bool fails = false;
    {
      const std::lock_guard lock(mutex_);
      dirs_.push_back(dir);
      fails = failing_.erase(dirs_.size()) > 0;
      releases_.push_back(std::move(release));
    }
    started_.notify_all();
    released.wait();
    return fails ? Error::fromErrno("sync", dir, EIO) : Error();
  }

  // Flush number n (from 1) will fail.
  void fail(std::size_t n) {
    const std::lock_guard lock(mutex_);
    failing_.insert(n);
  }

  // Waits until flush n has begun.
  void awaitStart(std::size_t n) {
    std::unique_lock lock(mutex_);
    started_.wait(lock, [&] { return releases_.size() >= n; });
  }

  // Waits until flush n has begun, then lets it end.
  void release(std::size_t n) {
    awaitStart(n);
    const std::lock_guard lock(mutex_);
    releases_[n - 1].set_value();
  }

  std::vector<std::string> dirs() {
    const std::lock_guard lock(mutex_);
    return dirs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable started_;
  std::vector<std::string> dirs_;
  std::set<std::size_t> failing_;
  std::vector<std::promise<void>> releases_;
};

TEST(SharedDirSyncTest, AFlushUnderWayWhenACallComesDoesNotCountForIt) {
  // A's flush fails; B called while it was under way, so only the next
  // flush, which succeeds, can cover B's change.
  heldFlushes flushes;
  flushes.fail(1);
  SharedDirSync sync([&](const std::string& dir) { return flushes.flush(dir); });
  auto a = std::async(std::launch::async, [&] { return sync.syncAfterChange("/arch/2020"); });
  flushes.awaitStart(1);
  std::promise<void> bIn;
  auto b = std::async(std::launch::async, [&] {
    bIn.set_value();
    return sync.syncAfterChange("/arch/2020");
  });
  bIn.get_future().wait();
  // Not needed for the outcome, only to let B come in while flush 1 is under
  // way, the case under test; should B come later, it flushes on its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  flushes.release(1);
  EXPECT_EQ(a.get().message(), "sync /arch/2020: input/output error");
  flushes.release(2);
  EXPECT_TRUE(b.get().ok());
  EXPECT_EQ(flushes.dirs(), (std::vector<std::string>{"/arch/2020", "/arch/2020"}));
}

TEST(SharedDirSyncTest, DirectoriesAreFlushedApartAndAloneEachCallFlushes) {
  heldFlushes flushes;
  SharedDirSync sync([&](const std::string& dir) { return flushes.flush(dir); });
  for (std::size_t n = 1; n <= 3; ++n) {
    auto done =
        std::async(std::launch::async, [&sync, n] { return sync.syncAfterChange(n == 2 ? "/b" : "/a"); });
    flushes.release(n);
    EXPECT_TRUE(done.get().ok());
  }
  EXPECT_EQ(flushes.dirs(), (std::vector<std::string>{"/a", "/b", "/a"}));
}

}  // namespace
}  // namespace zarn
