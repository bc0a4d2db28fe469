#pragma once

// Child programs: finding one through PATH, running one to its end for its
// output (runCaptureOutput), and keeping one running beside this process to
// talk to (Coprocess). Both are the same child underneath: started without a
// shell, its standard output and error read together, waited for, killed
// should a termination signal end this process first, and killed by the
// kernel should this process end in any other way (SIGKILL, a crash). Once
// termination has begun (terminationBegun) none is started.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fd.h"
#include "util/termination.h"

namespace zarn {

// The causes lookPath wraps as `exec: "NAME": CAUSE`; compare with Error::is.
const Error& errExecNotFound();  // "executable file not found in $PATH"
const Error& errExecRelative();  // "cannot run executable found relative to current directory"

// Finds a program through the PATH directories, in order, at every call. An
// empty entry stands for the current directory; an unset or empty PATH has no
// entries. The first directory holding a non-directory NAME that this process
// may execute wins. Fails as `exec: "NAME": ` + errExecNotFound() when none
// does, and with errExecRelative() when the winning entry is relative. A NAME
// holding a "/" is returned as it is, unsearched.
Result<std::string> lookPath(const std::string& name);

// What starting the program at `path` fails with once termination has begun:
// "fork/exec PATH: operation canceled" (ECANCELED).
Error startCancelled(const std::string& path);

// Runs the program at `path` with the argument vector `argv` (argv[0] first)
// without a shell, in this process's environment and working directory, with
// standard input from /dev/null. Collects standard output whole, drains
// standard error while the program runs and drops it, and waits for the end
// with no time limit. The child is killed (SIGKILL) should the calling
// thread end first, which it cannot but with the whole process. Returns the
// output only when the program exited with status 0. Failures: "fork/exec
// PATH: reason" when it could not be started, startCancelled(PATH) once
// termination has begun (also for a program that ends after that: the
// termination kills it, so how it ended tells nothing), "exit status N",
// "signal: NAME" (plus " (core dumped)"), and the rare failures around it:
// "open /dev/null: reason", "pipe2: reason", "poll output of PATH: reason",
// "read output of PATH: reason", "wait PATH: reason".
Result<std::string> runCaptureOutput(const std::string& path, const std::vector<std::string>& argv);

// "exit status N", for a program that exited with status N (not 0).
Error exitStatusError(int status);

// "signal: " followed by the signal's description in lower case ("killed",
// "segmentation fault"), with " (core dumped)" when coreDumped.
std::string describeSignal(int signal, bool coreDumped);

// A child program that runs beside this process for as long as it is needed,
// spoken to through three pipes: its standard input, output and error.
class Coprocess {
 public:
  // Starts the program at `path` with the argument vector `argv` (argv[0]
  // first), without a shell, in this process's environment and working
  // directory, with no signal blocked and the default action for SIGPIPE.
  // The child is killed (SIGKILL) when the thread that started it ends, as
  // the kernel's parent-death signal works per thread: start it from a thread
  // that lives as long as the child should. A termination signal kills it
  // too. Fails as "fork/exec PATH: reason" when the program could not be
  // started (the exec's own failure included), as startCancelled(PATH) once
  // termination has begun, or "pipe2: reason".
  static Result<std::unique_ptr<Coprocess>> start(const std::string& path,
                                                  const std::vector<std::string>& argv);

  // Kills the child with SIGKILL unless it has been waited for, and reaps it.
  ~Coprocess();
  Coprocess(const Coprocess&) = delete;
  Coprocess& operator=(const Coprocess&) = delete;

  // Writes all of `data` to the child's standard input. A child that no
  // longer reads it fails the write with "write input of PATH: broken pipe";
  // no SIGPIPE reaches this process.
  Error writeInput(std::string_view data);

  // Waits up to timeoutMs milliseconds (-1: no limit) until the child's
  // standard output or error has bytes or ends, then reads once from each
  // that does, appending to `output` and `errors`. Returns false on timeout.
  // Once both have ended it returns at once. Fails as "poll output of PATH:
  // reason" or "read output of PATH: reason".
  Result<bool> readSome(std::string& output, std::string& errors, int timeoutMs);
  bool outputEnded() const { return !outRead_; }
  bool errorsEnded() const { return !errRead_; }

  // Closes the child's standard input: it reads end of file there.
  void closeInput() { inWrite_.reset(); }

  // Closes every pipe, then waits for the child to exit and returns its wait
  // status; a child still running after timeoutMs milliseconds (-1: no limit)
  // is killed with SIGKILL. Fails as "wait PATH: reason".
  Result<int> closeAndWait(int timeoutMs = -1);

  pid_t pid() const { return pid_; }
  const std::string& path() const { return path_; }

 private:
  friend Result<std::string> runCaptureOutput(const std::string& path, const std::vector<std::string>& argv);

  // A child run to its end reads /dev/null, one kept running a pipe of ours;
  // both get the parent-death signal.
  enum class lifetime { runToEnd, keptRunning };
  // Starts the child, unless termination has begun, and registers it with the
  // termination handler; fails as start() does, or "open /dev/null: reason"
  // for a child run to its end.
  static Result<std::unique_ptr<Coprocess>> launch(const std::string& path,
                                                   const std::vector<std::string>& argv, lifetime kind);
  Coprocess(std::string path, pid_t pid, Fd input, Fd output, Fd errors);

  std::string path_;
  pid_t pid_;
  bool reaped_ = false;
  KillOnTermination killedWithUs_;
  Fd inWrite_;
  Fd outRead_;
  Fd errRead_;
};

}  // namespace zarn
