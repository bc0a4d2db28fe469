#include "util/termination.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace zarn {

namespace {

constexpr std::array kTerminationSignals = {SIGINT, SIGTERM, SIGHUP};

constexpr int kChildSlots = kMaxRegisteredChildren;
std::array<std::atomic<pid_t>, kChildSlots> childSlots{};

// A path slot is written only while its owner holds it (writing), read by the
// handler only once it is ready; the handler claims a ready slot before it
// reads it, so an owner letting go at that moment cannot reuse its bytes.
enum pathState : int { kFree = 0, kWriting = 1, kReady = 2, kHandling = 3 };
constexpr int kPathSlots = 256;
constexpr std::size_t kPathCapacity = 4096;
struct pathSlot {
  std::atomic<int> state{kFree};
  std::array<char, kPathCapacity> path{};
};
std::array<pathSlot, kPathSlots> pathSlots{};

static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

void killChildren() {
  for (auto& slot : childSlots) {
    pid_t pid = slot.exchange(0);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

void removePaths() {
  for (auto& slot : pathSlots) {
    int expected = kReady;
    if (slot.state.compare_exchange_strong(expected, kHandling)) {
      ::unlink(slot.path.data());
    }
  }
}

// The one text to write on termination: its descriptor is stored (from -1)
// only once the bytes are in place, and taken before they are read.
constexpr std::size_t kFinalTextCapacity = 64;
std::atomic<int> finalTextFd{-1};
std::array<char, kFinalTextCapacity> finalText{};
std::size_t finalTextSize = 0;
std::atomic<bool> finalTextTaken{false};

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler may only touch lock-free atomics");

void writeFinalText() {
  const int fd = finalTextFd.exchange(-1);
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd, finalText.data(), finalTextSize);
  }
}

// How many TerminationDeferred scopes are open, and the signal that arrived
// (0: none), held back by one of them or not. Sequentially consistent, so
// that of a handler storing the signal and a scope opening or closing, at
// least one sees the other's write.
std::atomic<int> deferringScopes{0};
std::atomic<int> arrivedSignal{0};
// Claimed by the one thread that carries the termination out.
std::atomic<bool> terminating{false};
// How many FinishFirstOnTermination holds are alive, and whether a second
// signal has come, which ends the process whatever holds it.
std::atomic<int> finishHolds{0};
std::atomic<bool> forced{false};
// The scopes the calling thread has open; never read in the handler.
thread_local int scopesOfThisThread = 0;

// Kills, removes and writes what is registered, then ends the process by
// `signal`. Done once, by the first thread to claim it: two signals taken by
// two threads at once, or a scope closing while the handler runs, must not
// both do it, as the second would raise the signal before the first had
// killed and removed everything. Returns false when another thread claimed it.
bool terminateBy(int signal, bool inHandler) {
  if (finishHolds.load() > 0 && !forced.load()) {
    killChildren();
    return false;
  }
  if (terminating.exchange(true)) {
    return false;
  }
  killChildren();
  removePaths();
  writeFinalText();
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigemptyset(&byDefault.sa_mask);
  ::sigaction(signal, &byDefault, nullptr);
  // In the handler the signal stays blocked until the handler returns; then
  // it is delivered again with its default action, and the process ends by it.
  // Outside a handler it is unblocked, so that it acts at once.
  if (!inHandler) {
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  }
  ::raise(signal);
  return true;
}

void onTerminationSignal(int signal) {
  const int savedErrno = errno;
  if (arrivedSignal.exchange(signal) != 0) {
    forced.store(true);
  }
  if (deferringScopes.load() == 0) {
    terminateBy(signal, true);
  }
  errno = savedErrno;
}

}  // namespace

WriteOnTermination::WriteOnTermination(int fd, std::string_view text) {
  bool expected = false;
  if (text.size() > kFinalTextCapacity || !finalTextTaken.compare_exchange_strong(expected, true)) {
    return;
  }
  std::copy(text.begin(), text.end(), finalText.begin());
  finalTextSize = text.size();
  finalTextFd.store(fd);
  registered_ = true;
}

WriteOnTermination::~WriteOnTermination() {
  if (registered_) {
    finalTextFd.store(-1);
    finalTextTaken.store(false);
  }
}

void installTerminationHandlers() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    ::sigemptyset(&action.sa_mask);
    for (int signal : kTerminationSignals) {
      ::sigaddset(&action.sa_mask, signal);
    }
    action.sa_flags = SA_RESTART;
    for (int signal : kTerminationSignals) {
      ::sigaction(signal, &action, nullptr);
    }
  });
}

bool terminationBegun() {
  return arrivedSignal.load() != 0;
}

bool terminationUnderWay() {
  return terminating.load();
}

FinishFirstOnTermination::FinishFirstOnTermination() {
  finishHolds.fetch_add(1);
}

FinishFirstOnTermination::~FinishFirstOnTermination() {
  if (finishHolds.fetch_sub(1) == 1 && deferringScopes.load() == 0) {
    if (int signal = arrivedSignal.load(); signal != 0) {
      terminateBy(signal, false);
    }
  }
}

void endIfTerminationBegun() {
  const int signal = arrivedSignal.load();
  if (signal == 0 || scopesOfThisThread > 0 || (finishHolds.load() > 0 && !forced.load())) {
    return;
  }
  // With no scope open, nothing is between a child's start and its
  // registration, and none can open now without seeing the signal.
  if (deferringScopes.load() == 0 && terminateBy(signal, false)) {
    return;
  }
  // The thread that claimed the termination, or the last scope to close, ends
  // the process, this thread with it.
  for (;;) {
    ::pause();
  }
}

TerminationDeferred::TerminationDeferred() {
  ++scopesOfThisThread;
  deferringScopes.fetch_add(1);
}

TerminationDeferred::~TerminationDeferred() {
  --scopesOfThisThread;
  if (deferringScopes.fetch_sub(1) == 1) {
    if (int signal = arrivedSignal.load(); signal != 0) {
      terminateBy(signal, false);
    }
  }
}

KillOnTermination::KillOnTermination(pid_t pid) {
  for (int i = 0; i < kChildSlots; ++i) {
    pid_t expected = 0;
    if (childSlots[static_cast<std::size_t>(i)].compare_exchange_strong(expected, pid)) {
      slot_ = i;
      return;
    }
  }
}

KillOnTermination::~KillOnTermination() {
  if (slot_ >= 0) {
    childSlots[static_cast<std::size_t>(slot_)].store(0);
  }
}

RemoveOnTermination::RemoveOnTermination(const std::string& path) {
  if (path.size() >= kPathCapacity) {
    return;
  }
  for (int i = 0; i < kPathSlots; ++i) {
    pathSlot& slot = pathSlots[static_cast<std::size_t>(i)];
    int expected = kFree;
    if (slot.state.compare_exchange_strong(expected, kWriting)) {
      std::memcpy(slot.path.data(), path.c_str(), path.size() + 1);
      slot.state.store(kReady);
      slot_ = i;
      return;
    }
  }
}

RemoveOnTermination::~RemoveOnTermination() {
  if (slot_ < 0) {
    return;
  }
  // Fails only when the handler has claimed the slot: the process is ending,
  // and the slot is never handed out again.
  int expected = kReady;
  pathSlots[static_cast<std::size_t>(slot_)].state.compare_exchange_strong(expected, kFree);
}

}  // namespace zarn
