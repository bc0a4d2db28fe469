#pragma once

// A short busy wait before a thread goes to sleep on a condition variable.
// Two threads that hand work to each other many thousand times a second
// spend most of each hand-over putting one another to sleep and waking them
// again (a futex wait, a wake-up on another CPU); a waiter that watches for
// the change for a few microseconds first finds most of them without either.
// The wait is bounded in time, and skipped where the process may run on one
// CPU only, where spinning would only keep the other thread from running.

#include <chrono>
#include <cstdint>

namespace zarn {

// Whether this process may run on more than one CPU (its affinity mask, read
// once).
bool mayRunOnSeveralCpus();

// Tells the CPU the thread is in a busy wait.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Calls changed() until it is true or `limit` has passed; whether it became
// true. Returns false at once on a single CPU.
template <class Changed>
bool spinUntil(Changed changed, std::chrono::nanoseconds limit) {
  if (!mayRunOnSeveralCpus()) {
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The clock is read once every few dozen looks: a look costs a few
    // nanoseconds, a reading of the clock some twenty.
    for (int i = 0; i < 32; ++i) {
      if (changed()) {
        return true;
      }
      spinPause();
    }
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
  }
}

}  // namespace zarn
