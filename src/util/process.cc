// Every child starts the same way (Coprocess::launch): its three standard
// descriptors made, the program started with vfork and exec with the signal
// state below, and the child handed to the termination handler before any
// termination signal can act; once termination has begun none starts. The
// child asks for its parent-death signal (prctl) between the vfork and the
// exec, which posix_spawn has no way to ask for, so no child outlives this
// process, however it ends. A child run to its end reads /dev/null, one kept
// running a pipe of ours; after the start both are the same Coprocess: one
// read of both output pipes, one wait, one kill should they outlive their
// owner.

#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "util/path.h"
#include "util/strings.h"

namespace zarn {

// --- Finding a program

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return false;
  }
  // The effective ids decide, as they will for the exec itself.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

Error execError(const std::string& name, const Error& cause) {
  return Error::wrap(strCat("exec: \"", name, "\""), cause);
}

}  // namespace

const Error& errExecNotFound() {
  static const Error kNotFound = Error::sentinel("executable file not found in $PATH");
  return kNotFound;
}

const Error& errExecRelative() {
  static const Error kRelative = Error::sentinel("cannot run executable found relative to current directory");
  return kRelative;
}

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  // Read at every call: nothing in zarn sets the environment while it runs.
  const char* env = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  std::string_view list = env != nullptr ? env : "";
  std::size_t start = 0;
  while (!list.empty()) {
    std::size_t end = list.find(':', start);
    std::string_view dir = list.substr(start, end == std::string_view::npos ? end : end - start);
    std::string candidate = joinPath({dir.empty() ? std::string_view(".") : dir, name});
    if (isExecutableFile(candidate)) {
      if (candidate.front() != '/') {
        return std::unexpected(execError(name, errExecRelative()));
      }
      return candidate;
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return std::unexpected(execError(name, errExecNotFound()));
}

namespace {

// --- What every child shares

// The descriptors that become the child's standard input, output and error;
// every other descriptor of ours is close-on-exec, so it holds exactly these.
struct childEnds {
  int input;
  int output;
  int errors;
};

// The signal state every child starts with, whatever this process has chosen
// for itself: no signal blocked, and SIGPIPE at its default action. Handlers
// of this process mean nothing to the program and are reset too; ignored
// signals other than SIGPIPE stay ignored, as across any exec.
struct childSignals {
  sigset_t blocked;
  sigset_t toDefault;
};

const childSignals& childSignalState() {
  static const childSignals kState = [] {
    childSignals state{};
    ::sigemptyset(&state.blocked);
    ::sigemptyset(&state.toDefault);
    ::sigaddset(&state.toDefault, SIGPIPE);
    return state;
  }();
  return kState;
}

// The null-terminated array of argument pointers an exec takes, pointing into
// argv, which must outlive it.
std::vector<char*> execArguments(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));  // the exec does not write them
  }
  args.push_back(nullptr);
  return args;
}

// Waits for the child to exit, reaps it and returns its wait status.
Result<int> waitForExit(pid_t pid, const std::string& path) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) {
      return status;
    }
    if (errno != EINTR) {
      return std::unexpected(Error::fromErrno("wait", path, errno));
    }
  }
}

// --- Starting a child
//
// vfork, not fork: the child shares this process's memory and runs on the
// stack of the starting thread, which is held until the exec, so no page
// table is copied and a start costs what posix_spawn's does (it starts its
// child the same way). Between the vfork and the exec the child makes only
// async-signal-safe calls and writes to nothing of this process's but its
// own frames and the report pipe; everything it needs is prepared before.
// (A ThreadSanitizer build turns the vfork into a fork, which the same steps
// serve.)

// Everything the child needs between the vfork and the exec.
struct childPlan {
  const char* path;
  char* const* argv;
  pid_t parent;  // this process, which the child must still have after its prctl
  childEnds ends;
  const childSignals* signals;
  int report;  // the write end of the report pipe, closed by the exec
};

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

// In the child, between vfork and exec: every call here is async-signal-safe.
// Reports the errno of whatever fails through the report pipe, then ends the child.
[[noreturn]] void becomeProgram(const childPlan& plan) {
  // By hand what posix_spawn does for its child: every handler of this
  // process, and each signal of `toDefault`, back to the default action. The
  // child has a table of actions of its own, so this process keeps its own.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
        (current.sa_handler != SIG_IGN || ::sigismember(&plan.signals->toDefault, signal) == 1)) {
      struct sigaction byDefault {};
      byDefault.sa_handler = SIG_DFL;
      ::sigaction(signal, &byDefault, nullptr);
    }
  }
  // The signal follows the thread that started the child, which is held in
  // the vfork until the exec. Should the whole process have died before the
  // prctl, the child has been handed to another parent, and ends.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    reportAndEnd(plan.report, errno);
  }
  if (::getppid() != plan.parent) {
    ::_exit(127);  // nobody is left to ask
  }
  if (!moveTo(plan.ends.input, STDIN_FILENO) || !moveTo(plan.ends.output, STDOUT_FILENO) ||
      !moveTo(plan.ends.errors, STDERR_FILENO)) {
    reportAndEnd(plan.report, errno);
  }
  // The child has one thread, so the process-wide mask is its own.
  ::sigprocmask(SIG_SETMASK, &plan.signals->blocked, nullptr);  // NOLINT(concurrency-mt-unsafe)
  ::execve(plan.path, plan.argv, environ);
  reportAndEnd(plan.report, errno);
}

// The vfork, in a frame of its own: the child's steps write only below it, so
// the frames the parent returns to are as it left them.
[[gnu::noinline]] pid_t vforkInto(const childPlan& plan) {
  // posix_spawn, which the analyzer would have instead, cannot ask for the parent-death signal.
  const pid_t pid = ::vfork();  // NOLINT(clang-analyzer-security.insecureAPI.vfork)
  if (pid == 0) {
    // POSIX allows a vfork child only exec or _exit; on Linux it may make the
    // async-signal-safe calls of becomeProgram, as posix_spawn's child does.
    becomeProgram(plan);  // NOLINT(clang-analyzer-unix.Vfork)
  }
  return pid;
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

// Starts the program, asking for SIGKILL should the starting thread end, and
// returns its pid once the exec has succeeded. Fails as "pipe2: reason" or
// "fork/exec PATH: reason", the exec's own failure included.
Result<pid_t> startProgram(const std::string& path, char* const* argv, const childEnds& ends) {
  auto report = makePipe();
  if (!report) {
    return std::unexpected(report.error());
  }
  auto& [reportRead, reportWrite] = *report;
  const childPlan plan{path.c_str(), argv, ::getpid(), ends, &childSignalState(), reportWrite.get()};
  pid_t pid = -1;
  int startErrno = 0;
  {
    // No handler of this process may run in the child before its exec.
    const allSignalsBlocked blocked;
    pid = vforkInto(plan);
    // errno tells of the vfork only when it failed: the child, sharing this
    // thread's memory, may have written it.
    startErrno = pid < 0 ? errno : 0;
  }
  if (pid < 0) {
    return std::unexpected(Error::fromErrno("fork/exec", path, startErrno));
  }
  reportWrite.reset();
  if (int failed = readChildReport(reportRead); failed != 0) {
    (void)waitForExit(pid, path);
    return std::unexpected(Error::fromErrno("fork/exec", path, failed));
  }
  return pid;
}

// --- Writing to a child, and waiting for one with a time limit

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

// --- Coprocess: the one start, and the child's life after it

Error startCancelled(const std::string& path) {
  return Error::fromErrno("fork/exec", path, ECANCELED);
}

Result<std::unique_ptr<Coprocess>> Coprocess::launch(const std::string& path,
                                                     const std::vector<std::string>& argv, lifetime kind) {
  // The child's standard input: /dev/null for a child run to its end, else a pipe.
  Fd childInput;
  Fd input;
  if (kind == lifetime::runToEnd) {
    auto devNull = openFile("/dev/null", O_RDONLY);
    if (!devNull) {
      return std::unexpected(devNull.error());
    }
    childInput = std::move(*devNull);
  } else {
    auto pipe = makePipe();
    if (!pipe) {
      return std::unexpected(pipe.error());
    }
    childInput = std::move(pipe->first);
    input = std::move(pipe->second);
  }
  auto pipes = makePipes(2);
  if (!pipes) {
    return std::unexpected(pipes.error());
  }
  auto& [outRead, outWrite] = (*pipes)[0];
  auto& [errRead, errWrite] = (*pipes)[1];

  std::vector<char*> args = execArguments(argv);
  const childEnds ends{childInput.get(), outWrite.get(), errWrite.get()};
  std::unique_ptr<Coprocess> child;
  {
    // A termination signal waits until the child is registered, so it never
    // leaves a child behind that it did not know of; one that came before the
    // check, in this thread or any other, stops the start.
    const TerminationDeferred deferred;
    if (terminationBegun()) {
      return std::unexpected(startCancelled(path));
    }
    auto pid = startProgram(path, args.data(), ends);
    if (!pid) {
      return std::unexpected(pid.error());
    }
    child.reset(new Coprocess(path, *pid, std::move(input), std::move(outRead), std::move(errRead)));
  }
  // The child's own ends close on the way out: while this process holds
  // them, the reads never see end of file.
  return child;
}

Result<std::unique_ptr<Coprocess>> Coprocess::start(const std::string& path,
                                                    const std::vector<std::string>& argv) {
  return launch(path, argv, lifetime::keptRunning);
}

Coprocess::Coprocess(std::string path, pid_t pid, Fd input, Fd output, Fd errors)
    : path_(std::move(path)),
      pid_(pid),
      killedWithUs_(pid),
      inWrite_(std::move(input)),
      outRead_(std::move(output)),
      errRead_(std::move(errors)) {}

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
  auto status = waitForExit(pid_, path_);
  // ECHILD: someone else reaped it (the termination handler); it is gone.
  reaped_ = status || status.error().is(std::errc::no_child_process);
  return status;
}

// --- A child run to its end

Error exitStatusError(int status) {
  return Error::make(strCat("exit status ", std::to_string(status)));
}

std::string describeSignal(int signal, bool coreDumped) {
  const char* description = ::sigdescr_np(signal);
  std::string name = description != nullptr ? description : strCat("signal ", std::to_string(signal));
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') {
    name[0] = static_cast<char>(name[0] - 'A' + 'a');
  }
  return strCat("signal: ", name, coreDumped ? " (core dumped)" : "");
}

Result<std::string> runCaptureOutput(const std::string& path, const std::vector<std::string>& argv) {
  auto started = Coprocess::launch(path, argv, Coprocess::lifetime::runToEnd);
  if (!started) {
    return std::unexpected(started.error());
  }
  Coprocess& child = **started;
  std::string output;
  std::string errors;
  Error drained;
  while (!child.outputEnded() || !child.errorsEnded()) {
    auto got = child.readSome(output, errors, -1);
    if (!got) {
      drained = got.error();
      break;
    }
    errors.clear();  // read only so that the child never blocks on a full pipe
  }
  // The pipes close before the wait, so after a failed read the child cannot
  // block on them either.
  auto status = child.closeAndWait();
  // The termination handler kills and reaps the child: its end, or the
  // failed wait, is not the program's outcome.
  if (terminationBegun()) {
    return std::unexpected(startCancelled(path));
  }
  if (!status) {
    return std::unexpected(status.error());
  }
  // A failed read may have cut the program short, so it goes before how it ended.
  if (!drained.ok()) {
    return std::unexpected(drained);
  }
  if (WIFSIGNALED(*status)) {
    return std::unexpected(Error::make(describeSignal(WTERMSIG(*status), WCOREDUMP(*status))));
  }
  if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0) {
    return std::unexpected(exitStatusError(WEXITSTATUS(*status)));
  }
  return output;
}

}  // namespace zarn
