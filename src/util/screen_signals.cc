#include "util/screen_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace zarn {

namespace {

std::atomic<bool> taken{false};
std::atomic<bool> disturbance{false};
// The erase, written before its descriptor is stored; -1 while none is.
std::atomic<int> eraseFd{-1};
std::array<char, ScreenSignals::kMaxErase> eraseText{};
std::size_t eraseSize = 0;

struct sigaction previousStop {};
struct sigaction previousContinue {};
struct sigaction previousResize {};
bool stopHandled = false;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handlers may only touch lock-free atomics");

void onDisturbance(int /*signal*/) {
  disturbance.store(true);
}

struct sigaction handlerFor(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return action;
}

// Erases the line, then stops the process by the same signal with its
// default action; once continued, takes the signal again.
void onStop(int signal) {
  const int savedErrno = errno;
  if (const int fd = eraseFd.load(); fd >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd, eraseText.data(), eraseSize);
  }
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigemptyset(&byDefault.sa_mask);
  ::sigaction(signal, &byDefault, nullptr);
  // The signal is blocked inside its handler: let it through, so that the
  // raise stops the process here and now.
  sigset_t stopOnly;
  ::sigemptyset(&stopOnly);
  ::sigaddset(&stopOnly, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &stopOnly, nullptr);
  ::raise(signal);
  // Continued: the mask comes back as the handler returns.
  const struct sigaction again = handlerFor(onStop);
  ::sigaction(signal, &again, nullptr);
  disturbance.store(true);
  errno = savedErrno;
}

}  // namespace

ScreenSignals::ScreenSignals(int fd, std::string_view erase) {
  bool expected = false;
  if (!taken.compare_exchange_strong(expected, true)) {
    return;
  }
  installed_ = true;
  const std::string_view kept = erase.substr(0, kMaxErase);
  std::copy(kept.begin(), kept.end(), eraseText.begin());
  eraseSize = kept.size();
  eraseFd.store(fd);

  const struct sigaction flagOnly = handlerFor(onDisturbance);
  ::sigaction(SIGCONT, &flagOnly, &previousContinue);
  ::sigaction(SIGWINCH, &flagOnly, &previousResize);
  ::sigaction(SIGTSTP, nullptr, &previousStop);
  stopHandled = previousStop.sa_handler != SIG_IGN;
  if (stopHandled) {
    const struct sigaction stop = handlerFor(onStop);
    ::sigaction(SIGTSTP, &stop, nullptr);
  }
}

ScreenSignals::~ScreenSignals() {
  if (!installed_) {
    return;
  }
  if (stopHandled) {
    ::sigaction(SIGTSTP, &previousStop, nullptr);
  }
  ::sigaction(SIGWINCH, &previousResize, nullptr);
  ::sigaction(SIGCONT, &previousContinue, nullptr);
  eraseFd.store(-1);
  disturbance.store(false);
  taken.store(false);
}

bool ScreenSignals::takeDisturbance() {
  return disturbance.exchange(false);
}

}  // namespace zarn
