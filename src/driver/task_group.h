#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "util/error.h"

namespace zarn {

// Tasks that run side by side and share one cancellation. The first task to
// fail has its error recorded and cancels the context, both under a once-guard;
// later failures are dropped.
class TaskGroup {
 public:
  explicit TaskGroup(Context& ctx) : ctx_(ctx) {}
  // Waits for any task still running.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs the task on a thread of its own.
  void start(std::function<Error()> task);

  // Blocks until every started task has returned, then cancels the context
  // (whether or not a task failed) and returns the first recorded error, or none.
  Error wait();

 private:
  Context& ctx_;
  std::vector<std::thread> threads_;
  std::once_flag once_;
  Error first_;
};

}  // namespace zarn
