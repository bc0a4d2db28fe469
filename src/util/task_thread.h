#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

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

// Up to `most` threads of their own that run the tasks handed to them, each
// as soon as a thread is free, in the order they were handed over. A thread
// starts when a task finds none free, and stays until the object ends: for
// work handed over one piece at a time, where a thread started for every
// piece would cost its start, and then wait longer for a CPU than one that
// wakes. `Task` is a callable taking no argument, such as std::packaged_task.
template <class Task>
class WorkerThreads {
 public:
  explicit WorkerThreads(std::size_t most) : most_(most > 0 ? most : 1) {}
  // Lets each thread finish the task it is running; tasks not yet begun are
  // dropped unrun.
  ~WorkerThreads() {
    std::deque<Task> unrun;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      unrun.swap(tasks_);
    }
    wake_.notify_all();
    unrun.clear();
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Hands `task` over (moved from). False when no thread runs and none can be
  // started: the task is then left with the caller, as it was.
  bool post(Task& task) {
    {
      const std::lock_guard lock(mutex_);
      if (idle_ <= tasks_.size() && threads_.size() < most_) {
        try {
          threads_.emplace_back([this] { serve(); });
          ++idle_;
        } catch (const std::system_error&) {
          if (threads_.empty()) {
            return false;
          }
        }
      }
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) {
        return;
      }
      {
        Task next = std::move(tasks_.front());
        tasks_.pop_front();
        --idle_;
        lock.unlock();
        next();
      }  // a task ends outside the lock, whatever it holds
      lock.lock();
      ++idle_;
    }
  }

  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::size_t idle_ = 0;  // threads started and not running a task
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zarn
