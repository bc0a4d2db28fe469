#pragma once

#include <string>
#include <vector>

#include "util/error.h"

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

// Runs the program at `path` with the argument vector `argv` (argv[0] first)
// without a shell, in this process's environment and working directory, with
// standard input from /dev/null. Collects standard output whole, drains
// standard error while the program runs and drops it, and waits for the end
// with no time limit. Returns the output only when the program exited with
// status 0. Failures: "fork/exec PATH: reason" when it could not be started,
// "exit status N", "signal: NAME" (plus " (core dumped)"), and the rare
// failures around it: "open /dev/null: reason", "pipe2: reason",
// "poll output of PATH: reason", "read output of PATH: reason", "wait PATH: reason".
Result<std::string> runCaptureOutput(const std::string& path, const std::vector<std::string>& argv);

// The null-terminated array of argument pointers an exec takes, pointing into
// argv, which must outlive it.
std::vector<char*> execArguments(const std::vector<std::string>& argv);

// "exit status N", for a program that exited with status N (not 0).
Error exitStatusError(int status);

// "signal: " followed by the signal's description in lower case ("killed",
// "segmentation fault"), with " (core dumped)" when coreDumped.
std::string describeSignal(int signal, bool coreDumped);

}  // namespace zarn
