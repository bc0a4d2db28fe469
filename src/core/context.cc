#include "core/context.h"

namespace zarn {

const Error& Context::canceledError() {
  static const Error canceled = Error::sentinel("context canceled");
  return canceled;
}

void Context::cancel() {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) {
      return;
    }
    wakers.swap(wakers_);
  }
  for (auto& wake : wakers) {
    wake();
  }
}

Error Context::err() const { return isCancelled() ? canceledError() : Error(); }

void Context::addWaker(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_.load(std::memory_order_acquire)) {
      wakers_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

}  // namespace zarn
