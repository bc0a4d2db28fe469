#pragma once

// The hand-over queue between the walk task and the transfer task. It has no
// buffer: send() returns only once the receiver has taken the item, so the
// walker is never more than one file ahead and no list of files is built. A
// sender also wakes when the run context is cancelled; the receiver does not
// watch the context, it drains until the queue is closed.

#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/file_info.h"
#include "util/error.h"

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
    changed_.notify_all();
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
    changed_.notify_all();
    return item;
  }

  // Called exactly once, by the sender, when it has nothing more to send.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // How many threads are asleep in send() or receive() right now. Lets a test
  // see that a thread blocks instead of sleeping and hoping it got there.
  std::size_t blockedThreads() {
    std::lock_guard lock(mutex_);
    return blocked_;
  }

 private:
  template <class Ready>
  void waitUntil(std::unique_lock<std::mutex>& lock, Ready ready) {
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
};

using SourceFileQueue = HandOverQueue<sourceFile>;

}  // namespace zarn
