#pragma once

// What must happen should SIGINT, SIGTERM or SIGHUP end the process: child
// programs still running are killed and reaped, and half-written files that
// carry a name are removed. The handler then restores the default action and
// raises the signal again, so the process ends the way the signal asks and a
// shell sees it (status 130 after Ctrl-C). The handler does only
// async-signal-safe work: kill, waitpid, unlink, write, sigaction and raise.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace zarn {

// Installs the handler for the three signals; later calls change nothing.
void installTerminationHandlers();

// True once a termination signal has arrived, held back or not: the process
// is ending, and nothing it starts from then on would be cleaned up.
bool terminationBegun();

// True once the process has begun to end by a termination signal: what is
// registered is being killed and removed, and the signal is about to be
// raised again. A name changed from then on would escape that removal.
bool terminationUnderWay();

// While alive, a termination signal that arrives kills the registered
// children at once (they would only hold the end back) but ends the process
// only once the last such hold is gone. Its holder sees terminationBegun(),
// stops starting work, lets the work under way end and writes what it owes
// (the lines of the files that landed, a closing account). A second signal
// ends the process at once, held or not.
class FinishFirstOnTermination {
 public:
  FinishFirstOnTermination();
  ~FinishFirstOnTermination();
  FinishFirstOnTermination(const FinishFirstOnTermination&) = delete;
  FinishFirstOnTermination& operator=(const FinishFirstOnTermination&) = delete;
};

// Once a termination signal has arrived, ends the process by it as the
// handler does, or waits while another thread does so (or while a
// TerminationDeferred scope of another thread holds it back); returns at once
// when none has arrived. For a thread that met a failure the termination
// itself caused, so that the process ends by the signal, not with that
// failure. Inside a TerminationDeferred scope of its own thread, or while a
// FinishFirstOnTermination hold lives, it returns: the scope or the hold
// ends the process when it closes.
void endIfTerminationBegun();

// While alive, holds back a termination signal that arrives, on any thread:
// the process ends by it once the last such scope closes. A child is started
// inside one, after terminationBegun() is seen false, and registered
// (KillOnTermination) before it closes: a signal either comes before that
// check, and no child starts, or waits for the registration and kills it.
class TerminationDeferred {
 public:
  TerminationDeferred();
  ~TerminationDeferred();
  TerminationDeferred(const TerminationDeferred&) = delete;
  TerminationDeferred& operator=(const TerminationDeferred&) = delete;
};

// How many children may be registered at once (KillOnTermination); a child
// registered beyond that is not covered.
inline constexpr int kMaxRegisteredChildren = 512;

// While alive, the child `pid` is killed with SIGKILL and reaped should a
// termination signal arrive. The registration is dropped on destruction.
class KillOnTermination {
 public:
  explicit KillOnTermination(pid_t pid);
  ~KillOnTermination();
  KillOnTermination(const KillOnTermination&) = delete;
  KillOnTermination& operator=(const KillOnTermination&) = delete;

 private:
  int slot_ = -1;
};

// While alive, `path` is unlinked should a termination signal arrive. A path
// too long to register, or one registered while every slot is taken, is not
// covered; neither happens to the short temporary names zarn registers.
class RemoveOnTermination {
 public:
  explicit RemoveOnTermination(const std::string& path);
  ~RemoveOnTermination();
  RemoveOnTermination(const RemoveOnTermination&) = delete;
  RemoveOnTermination& operator=(const RemoveOnTermination&) = delete;

 private:
  int slot_ = -1;
};

// While alive, `text` is written to `fd` should a termination signal arrive,
// before the process ends: a status line erases itself so. One at a time; a
// second one registered while the first lives is not covered.
class WriteOnTermination {
 public:
  WriteOnTermination(int fd, std::string_view text);
  ~WriteOnTermination();
  WriteOnTermination(const WriteOnTermination&) = delete;
  WriteOnTermination& operator=(const WriteOnTermination&) = delete;

 private:
  bool registered_ = false;
};

}  // namespace zarn
