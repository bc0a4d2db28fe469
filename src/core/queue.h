#pragma once

// The hand-over queue between the walk task and the transfer task. It has no
// buffer: send() returns only once the receiver has taken the item, so the
// walker is never more than one file ahead and no list of files is built. A
// sender also wakes when the run context is cancelled; the receiver does not
// watch the context, it drains until the queue is closed. A thread that
// waits watches for the other side for a few microseconds before it sleeps
// (spinUntil): the two sides of a run whose files need little work each (a
// rerun the journal answers) hand over thousands of files a second.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/file_info.h"
#include "util/error.h"
#include "util/spin.h"

namespace zarn {

template <class T>
class HandOverQueue {
 public:
  explicit HandOverQueue(Context& ctx) : ctx_(ctx) {
    wakerHandle_ = ctx_.addWaker([this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
  }
  ~HandOverQueue() { ctx_.removeWaker(wakerHandle_); }
  HandOverQueue(const HandOverQueue&) = delete;
  HandOverQueue& operator=(const HandOverQueue&) = delete;

  // Blocks until the receiver takes the item (none) or the context is
  // cancelled first ("context canceled"; the item is withdrawn).
  Error send(T item) {
    std::unique_lock lock(mutex_);
    waitUntil(lock, [&] { return !slot_.has_value() || ctx_.isCancelled(); });
    if (ctx_.isCancelled()) {
      return ctx_.err();
    }
    slot_.emplace(std::move(item));
    changedNow();
    waitUntil(lock, [&] { return !slot_.has_value() || ctx_.isCancelled(); });
    if (slot_.has_value()) {
      slot_.reset();
      return ctx_.err();
    }
    return {};
  }

  // Blocks until an item arrives (it) or the queue is closed and empty (nullopt).
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    waitUntil(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_.has_value()) {
      return std::nullopt;
    }
    std::optional<T> item(std::move(slot_));
    slot_.reset();
    changedNow();
    return item;
  }

  // Called exactly once, by the sender, when it has nothing more to send.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changedNow();
  }

  // How many threads are asleep in send() or receive() right now. Lets a test
  // see that a thread blocks instead of sleeping and hoping it got there.
  std::size_t blockedThreads() {
    std::lock_guard lock(mutex_);
    return blocked_;
  }

 private:
  // How long a waiter watches before it sleeps: longer than a file that the
  // journal answers takes, far shorter than one read by exiftool.
  static constexpr std::chrono::microseconds kSpin{50};

  // Called under the lock after every change a waiter may wait for.
  void changedNow() {
    changes_.fetch_add(1, std::memory_order_release);
    changed_.notify_all();
  }

  template <class Ready>
  void waitUntil(std::unique_lock<std::mutex>& lock, Ready ready) {
    if (!ready()) {
      const std::uint64_t seen = changes_.load(std::memory_order_relaxed);
      lock.unlock();
      spinUntil([&] { return changes_.load(std::memory_order_acquire) != seen || ctx_.isCancelled(); },
                kSpin);
      lock.lock();
    }
    while (!ready()) {
      ++blocked_;
      changed_.wait(lock);
      --blocked_;
    }
  }

  Context& ctx_;
  std::size_t wakerHandle_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> slot_;
  bool closed_ = false;
  std::size_t blocked_ = 0;
  std::atomic<std::uint64_t> changes_{0};
};

using SourceFileQueue = HandOverQueue<sourceFile>;

}  // namespace zarn
