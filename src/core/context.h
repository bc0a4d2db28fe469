#pragma once

#include <atomic>
#include <functional>
#include <mutex>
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

  // Runs wake() on cancellation (at once if already cancelled). The waker must
  // outlive the context's cancellation or the context itself.
  void addWaker(std::function<void()> wake);

  // The fixed error of a cancelled context.
  static const Error& canceledError();

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> wakers_;
};

}  // namespace zarn
