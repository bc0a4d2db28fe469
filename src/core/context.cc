/*
 * Turns one cancellation into calls of the registered wakers. cancel() sets the flag and takes the
 * list under mutex_, then runs the wakers holding only wakingMutex_, so a waker may register
 * another but must not call cancel() or removeWaker(). addWaker() tests the flag under mutex_, so
 * each waker is either listed in time or run at once.
 */
#include "core/context.h"

namespace zarn {

const Error& Context::cancelledError() {
  static const Error kCancelled = Error::sentinel("context canceled");
  return kCancelled;
}

void Context::cancel() {
  std::lock_guard waking(wakingMutex_);
  std::vector<std::pair<std::size_t, std::function<void()>>> wakers;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) {
      return;
    }
    wakers.swap(wakers_);
  }
  for (auto& [handle, wake] : wakers) {
    wake();
  }
}

Error Context::err() const {
  return isCancelled() ? cancelledError() : Error();
}

std::size_t Context::addWaker(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_.load(std::memory_order_acquire)) {
      wakers_.emplace_back(nextHandle_, std::move(wake));
      return nextHandle_++;
    }
  }
  wake();
  return static_cast<std::size_t>(-1);
}

void Context::removeWaker(std::size_t handle) {
  std::lock_guard waking(wakingMutex_);
  std::lock_guard lock(mutex_);
  std::erase_if(wakers_, [handle](const auto& entry) { return entry.first == handle; });
}

}  // namespace zarn
