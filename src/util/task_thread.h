#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace zarn {

// One thread of its own, started by the first call and ended with the object,
// that runs the functions handed to it one at a time, in order. For work that
// must happen on a thread living as long as something it makes: a child
// started with a parent-death signal dies with the thread that started it.
class TaskThread {
 public:
  TaskThread() = default;
  // Runs what was handed over before, then ends the thread.
  ~TaskThread() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  // Runs `work` on the thread and returns its result to the caller, which
  // waits for it. Throws std::system_error when no thread can be started.
  template <class Work>
  std::invoke_result_t<Work> run(Work work) {
    // Shared with the queue: the caller may wake and go while the thread is
    // still on its way out of the task.
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<Work>()>>(std::move(work));
    auto result = task->get_future();
    {
      const std::lock_guard lock(mutex_);
      if (!thread_.joinable()) {
        thread_ = std::thread([this] { serve(); });
      }
      tasks_.emplace_back([task] { (*task)(); });
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) {
        return;
      }
      std::function<void()> next = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      next();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zarn
