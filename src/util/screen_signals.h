#pragma once

// Job control and new window sizes, for a line kept on a terminal. Ctrl-Z
// (SIGTSTP) writes a fixed erase before the process stops, as the default
// action stops it, so the shell's "Stopped" does not land on the line; a
// continue (SIGCONT) and a new size (SIGWINCH) only set a flag, which asks
// for the line to be drawn anew. The handlers do only async-signal-safe work:
// write, sigaction, pthread_sigmask and raise. They live beside the termination
// handlers (util/termination.h), which these signals leave alone.

#include <cstddef>
#include <string_view>

namespace zarn {

class ScreenSignals {
 public:
  // The most bytes the erase may hold.
  static constexpr std::size_t kMaxErase = 16;

  // Installs the three handlers; `erase` (cut to kMaxErase bytes) is written
  // to fd before each stop. A SIGTSTP ignored when this is made (a shell
  // without job control) stays ignored. One at a time: a second one made
  // while the first lives installs nothing.
  ScreenSignals(int fd, std::string_view erase);
  // Puts back the actions it found.
  ~ScreenSignals();
  ScreenSignals(const ScreenSignals&) = delete;
  ScreenSignals& operator=(const ScreenSignals&) = delete;

  // True once after each SIGCONT or SIGWINCH, however many came, since the
  // last call. Any thread.
  static bool takeDisturbance();

 private:
  bool installed_ = false;
};

}  // namespace zarn
