#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "util/error.h"

namespace zarn {

// The run context: one shared stop signal. It goes from live to cancelled once;
// blocking operations that must notice the cancellation register a waker.
class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Idempotent. The first call runs every registered waker.
  void cancel();
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // None while live; "context canceled" once cancelled.
  Error err() const;

  // Runs wake() on cancellation (at once if already cancelled). Returns a
  // handle for removeWaker, which whoever registered must call before the
  // things wake() touches go away.
  std::size_t addWaker(std::function<void()> wake);
  // Forgets a waker; it will not run. Blocks while a cancellation is running it.
  void removeWaker(std::size_t handle);

  // The fixed error of a cancelled context.
  static const Error& cancelledError();

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::mutex wakingMutex_;  // held while wakers run, so removeWaker can wait them out
  std::vector<std::pair<std::size_t, std::function<void()>>> wakers_;
  std::size_t nextHandle_ = 0;
};

}  // namespace zarn
