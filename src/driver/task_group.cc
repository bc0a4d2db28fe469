#include "driver/task_group.h"

namespace zarn {

TaskGroup::~TaskGroup() {
  for (auto& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

void TaskGroup::start(std::function<Error()> task) {
  threads_.emplace_back([this, task = std::move(task)] {
    Error err = task();
    if (err) {
      std::call_once(once_, [&] {
        first_ = err;
        ctx_.cancel();
      });
    }
  });
}

Error TaskGroup::wait() {
  // Joining is the count of running tasks: it also orders the write of first_
  // before the read below.
  for (auto& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
  ctx_.cancel();
  return first_;
}

}  // namespace zarn
