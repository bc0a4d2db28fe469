#pragma once

// A child program that runs beside this process for as long as it is needed,
// spoken to through three pipes: its standard input, output and error.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fd.h"
#include "util/termination.h"

namespace zarn {

class Coprocess {
 public:
  // Starts the program at `path` with the argument vector `argv` (argv[0]
  // first), without a shell, in this process's environment and working
  // directory, with no signal blocked and the default action for SIGPIPE.
  // The child is killed (SIGKILL) when the thread that started it ends, as
  // the kernel's parent-death signal works per thread: start it from a thread
  // that lives as long as the child should. A termination signal kills it
  // too. Fails as "fork/exec PATH: reason" when the program could not be
  // started (the exec's own failure included), or "pipe2: reason".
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

 private:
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
