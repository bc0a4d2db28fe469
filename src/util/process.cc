#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "util/fd.h"
#include "util/path.h"
#include "util/strings.h"
#include "util/termination.h"

namespace zarn {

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

// Owners for the two posix_spawn records, so every way out destroys them.
class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) {
      ::posix_spawn_file_actions_destroy(&actions_);
    }
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) {
      ::posix_spawnattr_destroy(&attr_);
    }
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Prepares the child's descriptors and signals; returns 0 or an errno.
int prepareSpawn(SpawnActions& actions, SpawnAttributes& attr, const Fd& input, const Fd& output,
                 const Fd& errors) {
  if (!actions.ok() || !attr.ok()) {
    return ENOMEM;
  }
  // dup2 leaves the copies without FD_CLOEXEC; every other descriptor of ours
  // carries it, so the child holds exactly these three.
  if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), input.get(), STDIN_FILENO); rc != 0) {
    return rc;
  }
  if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), output.get(), STDOUT_FILENO); rc != 0) {
    return rc;
  }
  if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), errors.get(), STDERR_FILENO); rc != 0) {
    return rc;
  }
  // The child starts with no signal blocked and the default action for
  // SIGPIPE, whatever this process has chosen for itself.
  sigset_t none;
  sigset_t pipeOnly;
  ::sigemptyset(&none);
  ::sigemptyset(&pipeOnly);
  ::sigaddset(&pipeOnly, SIGPIPE);
  if (int rc = ::posix_spawnattr_setsigmask(attr.get(), &none); rc != 0) {
    return rc;
  }
  if (int rc = ::posix_spawnattr_setsigdefault(attr.get(), &pipeOnly); rc != 0) {
    return rc;
  }
  return ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Reads both pipes until each reports end of file; standard output is kept,
// standard error read and dropped so the child never blocks on a full pipe.
// On a failure both ends are closed, so the child cannot block on them either.
Error drainPipes(const std::string& path, Fd& outRead, Fd& errRead, std::string& output) {
  char buffer[65536];
  Error failure;
  while (outRead || errRead) {
    pollfd fds[2] = {
        {outRead ? outRead.get() : -1, POLLIN, 0},
        {errRead ? errRead.get() : -1, POLLIN, 0},
    };
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      failure = Error::fromErrno("poll", strCat("output of ", path), errno);
      break;
    }
    for (int i = 0; i < 2 && failure.ok(); ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      Fd& end = i == 0 ? outRead : errRead;
      ssize_t n = ::read(end.get(), buffer, sizeof buffer);
      if (n > 0) {
        if (i == 0) {
          output.append(buffer, static_cast<std::size_t>(n));
        }
      } else if (n == 0) {
        end.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        failure = Error::fromErrno("read", strCat("output of ", path), errno);
      }
    }
    if (!failure.ok()) {
      break;
    }
  }
  outRead.reset();
  errRead.reset();
  return failure;
}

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

std::vector<char*> execArguments(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));  // the exec does not write them
  }
  args.push_back(nullptr);
  return args;
}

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
  auto devNull = openFile("/dev/null", O_RDONLY);
  if (!devNull) {
    return std::unexpected(devNull.error());
  }
  auto pipes = makePipes(2);
  if (!pipes) {
    return std::unexpected(pipes.error());
  }
  auto& [outRead, outWrite] = (*pipes)[0];
  auto& [errRead, errWrite] = (*pipes)[1];

  std::vector<char*> args = execArguments(argv);

  SpawnActions actions;
  SpawnAttributes attr;
  pid_t pid = -1;
  int rc = prepareSpawn(actions, attr, *devNull, outWrite, errWrite);
  std::optional<KillOnTermination> killedWithUs;
  {
    // A termination signal waits until the child is registered, so it never
    // leaves a child behind that it did not know of.
    const TerminationDeferred deferred;
    if (rc == 0) {
      rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), args.data(), environ);
    }
    if (rc == 0) {
      killedWithUs.emplace(pid);
    }
  }
  if (rc != 0) {
    return std::unexpected(Error::fromErrno("fork/exec", path, rc));
  }
  // Only the child may hold the write ends, or the reads never see end of file.
  outWrite.reset();
  errWrite.reset();
  devNull->reset();

  std::string output;
  Error drained = drainPipes(path, outRead, errRead, output);
  auto status = waitForExit(pid, path);
  killedWithUs.reset();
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
