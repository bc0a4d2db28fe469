// The child is started with fork and exec rather than posix_spawn because it
// must ask for its parent-death signal (prctl) between the two. Between them
// the child of this threaded process may only make async-signal-safe calls,
// so everything it needs is prepared before the fork.

#include "util/coprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "util/process.h"
#include "util/strings.h"

namespace zarn {

namespace {

// Makes `from` the child's descriptor `to`, open across the exec.
bool moveTo(int from, int to) {
  if (from == to) {
    return ::fcntl(to, F_SETFD, 0) == 0;
  }
  return ::dup2(from, to) == to;
}

// In the child: tells the parent why the exec did not happen, and ends.
[[noreturn]] void reportAndEnd(int report, int failed) {
  (void)!::write(report, &failed, sizeof failed);
  ::_exit(127);
}

// In the child, between fork and exec: every call here is async-signal-safe.
// Reports the errno of whatever fails through `report`, then ends the child.
[[noreturn]] void becomeProgram(const char* path, char* const* argv, pid_t parent, int input, int output,
                                int errors, int report) {
  // Handlers of this process mean nothing to the program; ignored signals
  // stay ignored, as across any exec, except SIGPIPE.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && (current.sa_handler != SIG_IGN || signal == SIGPIPE) &&
        current.sa_handler != SIG_DFL) {
      struct sigaction byDefault {};
      byDefault.sa_handler = SIG_DFL;
      ::sigaction(signal, &byDefault, nullptr);
    }
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    reportAndEnd(report, errno);
  }
  if (::getppid() != parent) {
    ::_exit(127);  // the parent is already gone: nobody is left to ask
  }
  if (!moveTo(input, STDIN_FILENO) || !moveTo(output, STDOUT_FILENO) || !moveTo(errors, STDERR_FILENO)) {
    reportAndEnd(report, errno);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe): the child has one thread
  ::execve(path, argv, environ);
  reportAndEnd(report, errno);
}

// The errno the child reported before it ended, or 0 once the exec closed
// the report pipe.
int readChildReport(Fd& reportRead) {
  int failed = 0;
  for (;;) {
    ssize_t n = ::read(reportRead.get(), &failed, sizeof failed);
    if (n == static_cast<ssize_t>(sizeof failed)) {
      return failed;
    }
    if (n >= 0 || errno != EINTR) {
      return 0;
    }
  }
}

// Blocks every signal in this thread while alive.
class allSignalsBlocked {
 public:
  allSignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~allSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  allSignalsBlocked(const allSignalsBlocked&) = delete;
  allSignalsBlocked& operator=(const allSignalsBlocked&) = delete;

 private:
  sigset_t saved_{};
};

// Holds SIGPIPE back in this thread while alive; a SIGPIPE raised meanwhile
// by a write of this thread is taken away before the mask is restored.
class sigpipeHeldBack {
 public:
  sigpipeHeldBack() {
    ::sigemptyset(&pipe_);
    ::sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    sigset_t pending;
    ::sigpending(&pending);
    alreadyPending_ = ::sigismember(&pending, SIGPIPE) == 1;
  }
  ~sigpipeHeldBack() {
    if (raised_ && !alreadyPending_) {
      const timespec now{};
      ::sigtimedwait(&pipe_, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  sigpipeHeldBack(const sigpipeHeldBack&) = delete;
  sigpipeHeldBack& operator=(const sigpipeHeldBack&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_{};
  sigset_t saved_{};
  bool alreadyPending_ = false;
  bool raised_ = false;
};

// Whether the child ends within timeoutMs milliseconds; it is not reaped.
// Where the kernel offers no process descriptor, the wait has no limit.
bool exitsWithin(pid_t pid, int timeoutMs) {
  const Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process) {
    return true;
  }
  pollfd ended{process.get(), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&ended, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

}  // namespace

Coprocess::Coprocess(std::string path, pid_t pid, Fd input, Fd output, Fd errors)
    : path_(std::move(path)),
      pid_(pid),
      killedWithUs_(pid),
      inWrite_(std::move(input)),
      outRead_(std::move(output)),
      errRead_(std::move(errors)) {}

Result<std::unique_ptr<Coprocess>> Coprocess::start(const std::string& path,
                                                    const std::vector<std::string>& argv) {
  // Standard input, output and error, and the exec's failure report.
  auto pipes = makePipes(4);
  if (!pipes) {
    return std::unexpected(pipes.error());
  }
  auto& [inRead, inWrite] = (*pipes)[0];
  auto& [outRead, outWrite] = (*pipes)[1];
  auto& [errRead, errWrite] = (*pipes)[2];
  auto& [reportRead, reportWrite] = (*pipes)[3];

  std::vector<char*> args = execArguments(argv);

  std::unique_ptr<Coprocess> child;
  int forkError = 0;
  {
    // A termination signal waits until the child is registered, so it never
    // leaves a child behind that it did not know of.
    const TerminationDeferred deferred;
    const pid_t parent = ::getpid();
    pid_t pid = -1;
    {
      // No handler of this process may run in the child before its exec.
      const allSignalsBlocked blocked;
      pid = ::fork();
      if (pid == 0) {
        becomeProgram(path.c_str(), args.data(), parent, inRead.get(), outWrite.get(), errWrite.get(),
                      reportWrite.get());
      }
    }
    if (pid < 0) {
      forkError = errno;
    } else {
      child.reset(new Coprocess(path, pid, std::move(inWrite), std::move(outRead), std::move(errRead)));
    }
  }
  if (!child) {
    return std::unexpected(Error::fromErrno("fork/exec", path, forkError));
  }
  // Only the child may hold its ends, or the reads never see end of file.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  reportWrite.reset();
  if (int failed = readChildReport(reportRead); failed != 0) {
    (void)child->closeAndWait();
    return std::unexpected(Error::fromErrno("fork/exec", path, failed));
  }
  return child;
}

Coprocess::~Coprocess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    (void)closeAndWait();
  }
}

Error Coprocess::writeInput(std::string_view data) {
  sigpipeHeldBack held;
  while (!data.empty()) {
    ssize_t n = ::write(inWrite_.get(), data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EPIPE) {
      held.raised();
    }
    return Error::fromErrno("write", strCat("input of ", path_), errno);
  }
  return {};
}

Result<bool> Coprocess::readSome(std::string& output, std::string& errors, int timeoutMs) {
  if (!outRead_ && !errRead_) {
    return true;
  }
  pollfd fds[2] = {
      {outRead_ ? outRead_.get() : -1, POLLIN, 0},
      {errRead_ ? errRead_.get() : -1, POLLIN, 0},
  };
  int ready = 0;
  do {
    ready = ::poll(fds, 2, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    return std::unexpected(Error::fromErrno("poll", strCat("output of ", path_), errno));
  }
  if (ready == 0) {
    return false;
  }
  char buffer[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) {
      continue;
    }
    Fd& end = i == 0 ? outRead_ : errRead_;
    ssize_t n = ::read(end.get(), buffer, sizeof buffer);
    if (n > 0) {
      (i == 0 ? output : errors).append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      end.reset();
    } else if (errno != EINTR && errno != EAGAIN) {
      return std::unexpected(Error::fromErrno("read", strCat("output of ", path_), errno));
    }
  }
  return true;
}

Result<int> Coprocess::closeAndWait(int timeoutMs) {
  inWrite_.reset();
  outRead_.reset();
  errRead_.reset();
  if (timeoutMs >= 0 && !exitsWithin(pid_, timeoutMs)) {
    ::kill(pid_, SIGKILL);
  }
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) == pid_) {
      reaped_ = true;
      return status;
    }
    if (errno != EINTR) {
      // ECHILD: someone else reaped it (the termination handler); it is gone.
      reaped_ = errno == ECHILD;
      return std::unexpected(Error::fromErrno("wait", path_, errno));
    }
  }
}

}  // namespace zarn
