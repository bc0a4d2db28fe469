#include "util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"
#include "util/task_thread.h"
#include "util/termination.h"

namespace zarn {
namespace {

using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// Folds success and failure into one string, so a table can expect either in the same column.
std::string errorText(const Result<std::string>& result) {
  return result ? *result : result.error().message();
}

TEST(ProcessTest, LookPathTakesTheFirstExecutableNonDirectoryInPathOrder) {
  TempDir dir;
  dir.write("plain/tool", "#!/bin/sh\n", 0644);  // not executable: passed over
  std::filesystem::create_directories(dir / "isdir/tool");
  dir.write("first/tool", "#!/bin/sh\n", 0755);
  dir.write("second/tool", "#!/bin/sh\n", 0755);
  // Gives the relative PATH entries below, such as "plain" and "./second", a known starting point.
  ScopedCwd cwd(dir.path());

  struct lookCase {
    std::string path;
    std::string expected;
  };
  // The / binds tighter than the +, so dir / "plain:" first makes a full path that ends in the
  // colon separating it from the next entry.
  const lookCase cases[] = {
      {dir / "plain:" + dir / "isdir:" + dir / "first:" + dir / "second", dir / "first/tool"},
      {dir / "second:" + dir / "first", dir / "second/tool"},
      // A relative entry without the program does not stop the search.
      {"plain:isdir:nowhere:" + dir / "second", dir / "second/tool"},
      {dir.path() + "//second/", dir / "second/tool"},
      {dir / "plain", "exec: \"tool\": executable file not found in $PATH"},
      {"", "exec: \"tool\": executable file not found in $PATH"},
      // A relative winner is refused, whether named or an empty entry.
      {"first:" + dir / "second",
       "exec: \"tool\": cannot run executable found relative to current directory"},
      {"./second", "exec: \"tool\": cannot run executable found relative to current directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(errorText(lookPath("tool")), c.expected);
  }

  // From here on "tool" is in the current directory itself, so an empty entry or "." finds it.
  ScopedCwd inFirst(dir / "first");
  // An empty entry may stand first, in the middle or last; each form means the current directory
  // and must be refused.
  for (const char* path : {":/usr/bin", "/nonexistent::/usr/bin", "/usr/bin:", "."}) {
    SCOPED_TRACE(std::string("PATH=") + path);
    ScopedEnv env("PATH", std::string(path));
    auto found = lookPath("tool");
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().is(errExecRelative()));
  }
  // An unset PATH means nothing was found, which is a different error from a refused relative
  // match.
  ScopedEnv unset("PATH", std::nullopt);
  auto found = lookPath("tool");
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().is(errExecNotFound()));
}

TEST(ProcessTest, RunCaptureOutputReportsHowTheProgramEnded) {
  TempDir dir;
  struct runCase {
    std::string script;
    std::string expected;  // "out:" + standard output, or the error text
  };
  // The first expected text needs its length, 7, because a plain literal would end at the zero
  // byte. In the second case $# is 3, since "prog" is the program's own name, and the arguments
  // arrive unexpanded because no shell handles them on the way. Output written before a failing
  // exit is dropped in favour of the error.
  const runCase cases[] = {
      {"printf 'a\\0b'", std::string("out:a\0b", 7)},
      {"printf '%s|' \"$#\" \"$@\"", "out:3|x y|$HOME|'q'|"},
      {"cat; echo done", "out:done\n"},  // standard input is /dev/null
      {"echo lost; exit 1", "exit status 1"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"ulimit -c 0; kill -SEGV $$", "signal: segmentation fault"},
      {"ulimit -c 0; kill -ABRT $$", "signal: aborted"},
      {"kill -HUP $$", "signal: hangup"},
      // Megabytes on standard error, before and after the output, never block.
      {"head -c 3000000 /dev/zero >&2; echo ok; head -c 3000000 /dev/zero >&2", "out:ok\n"},
      {"head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; exit 4", "exit status 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::string program = dir.write("prog", "#!/bin/sh\n" + c.script + "\n", 0755);
    auto result = runCaptureOutput(program, {"prog", "x y", "$HOME", "'q'"});
    EXPECT_EQ(result ? "out:" + *result : result.error().message(), c.expected);
  }

  // Far more than a pipe holds, so the output has to be read while the program is still running.
  std::string big = dir.write("big", "#!/bin/sh\nhead -c 5000000 /dev/zero\n", 0755);
  auto output = runCaptureOutput(big, {"big"});
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->size(), 5000000u);
}

TEST(ProcessTest, RunCaptureOutputNamesTheCoreDump) {
  if (auto why = testing::whyNoCoreDumps()) {
    GTEST_SKIP() << *why;
  }
  TempDir dir;
  // The script first moves to the temporary directory, so a core file with a relative name lands
  // there. If that or the ulimit fails it exits with 99, which shows up as an exit status instead
  // of a missing "core dumped".
  std::string program =
      dir.write("prog", "#!/bin/sh\ncd \"$1\" && ulimit -c unlimited || exit 99\nkill -SEGV $$\n", 0755);
  auto result = runCaptureOutput(program, {"prog", dir.path()});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "signal: segmentation fault (core dumped)");
}

// Each failure comes from the exec itself, so the message names the program. For the bad
// interpreter the script exists, and "no such file or directory" refers to the interpreter in its
// first line.
TEST(ProcessTest, RunCaptureOutputStartFailures) {
  TempDir dir;
  std::string garbage = dir.write("garbage", "not a program\n", 0755);
  std::string badInterpreter = dir.write("interp", "#!/nonexistent/sh\n", 0755);
  std::string notExecutable = dir.write("plain", "#!/bin/sh\n", 0644);
  EXPECT_EQ(runCaptureOutput(garbage, {"garbage"}).error().message(),
            "fork/exec " + garbage + ": exec format error");
  EXPECT_EQ(runCaptureOutput(badInterpreter, {"interp"}).error().message(),
            "fork/exec " + badInterpreter + ": no such file or directory");
  EXPECT_EQ(runCaptureOutput(dir / "missing", {"missing"}).error().message(),
            "fork/exec " + dir / "missing" + ": no such file or directory");
  if (::geteuid() != 0) {
    EXPECT_EQ(runCaptureOutput(notExecutable, {"plain"}).error().message(),
              "fork/exec " + notExecutable + ": permission denied");
  }
}

// The descriptors open in this process, and those of them a child inherits.
std::pair<std::set<int>, std::set<int>> ownDescriptors() {
  // This set also holds the descriptor through which the directory is being listed. Two calls
  // still compare equal if nothing leaked in between, as the listing then gets the same lowest
  // free number again.
  std::set<int> all;
  // Counted in whatever their flags here, as a child has its three standard streams in any case.
  std::set<int> inherited = {0, 1, 2};
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    all.insert(std::stoi(entry.path().filename()));
  }
  for (int fd : all) {
    // The listing's own descriptor is closed by now, so fcntl fails for it and the check on flags
    // leaves it out.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      inherited.insert(fd);
    }
  }
  return {all, inherited};
}

TEST(ProcessTest, PipeFailureKeepsItsErrno) {
  // In a child whose descriptor limit leaves room for /dev/null but not for a pipe.
  auto report = testing::reportFromChild([] {
    // The same failure path once with descriptors to spare: sanitizer runtimes
    // need descriptors of their own for some checks, and they learn the types
    // of the error here rather than in the run below, where none are left.
    if (auto unstarted = runCaptureOutput("/nonexistent/program", {"program"});
        unstarted || unstarted.error().errnum() != ENOENT) {
      ::_exit(1);
    }
    // open returns the lowest free number, so all numbers below it are taken. If that is 3, the
    // limit becomes 4 and exactly one more descriptor fits, while a pipe needs two.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit limit{};
    if (lowestFree < 0 || ::close(lowestFree) != 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      ::_exit(77);
    }
    limit.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      ::_exit(77);
    }
    auto result = runCaptureOutput("/bin/true", {"true"});
    if (result) {
      return std::string("ran");
    }
    // Checks the error code as well as the text, since a cleanup step in between could overwrite
    // errno.
    return result.error().message() + (result.error().is(std::errc::too_many_files_open) ? ", EMFILE" : "");
  });
  ASSERT_TRUE(report) << "the child could not be set up";
  EXPECT_EQ(*report, "pipe2: too many open files, EMFILE");
}

TEST(ProcessTest, RunCaptureOutputLeavesNoDescriptorBehind) {
  TempDir dir;
  // Taken before the first run, as the baseline for both the children and this process.
  const auto [before, inherited] = ownDescriptors();
  for (int i = 0; i < 20; ++i) {
    // The shell lists its own descriptors: 0, 1, 2 and what this process lets
    // every child inherit, nothing of the call's own.
    auto output = runCaptureOutput("/bin/sh", {"sh", "-c", "ls /proc/$$/fd"});
    ASSERT_TRUE(output) << output.error().message();
    std::set<int> seen;
    std::istringstream names(*output);
    for (int fd = 0; names >> fd;) {
      seen.insert(fd);
    }
    EXPECT_EQ(seen, inherited);
    // A failed start and a failing exit take other ways out of the call, and these must close
    // their descriptors too.
    EXPECT_FALSE(runCaptureOutput(dir / "missing", {"missing"}));
    EXPECT_FALSE(runCaptureOutput("/bin/sh", {"sh", "-c", "exit 1"}));
  }
  EXPECT_EQ(ownDescriptors().first, before);
}

TEST(ProcessTest, DescribeSignalUsesLowerCaseWords) {
  EXPECT_EQ(describeSignal(SIGKILL, false), "signal: killed");
  EXPECT_EQ(describeSignal(SIGSEGV, true), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(describeSignal(SIGINT, false), "signal: interrupt");
  EXPECT_EQ(describeSignal(SIGPIPE, false), "signal: broken pipe");
  EXPECT_EQ(describeSignal(SIGUSR1, false), "signal: user defined signal 1");
}

// Reads until both of the child's output streams end.
void readToEnd(Coprocess& child, std::string& output, std::string& errors) {
  while (!child.outputEnded() || !child.errorsEnded()) {
    auto got = child.readSome(output, errors, 10'000);
    ASSERT_TRUE(got && *got);
  }
}

// The child answers one input line on both outputs, so a single exchange proves all three pipes.
TEST(CoprocessTest, TalksThroughItsThreePipes) {
  auto child =
      Coprocess::start("/bin/sh", {"sh", "-c", "read line; echo \"out:$line\"; echo \"err:$line\" >&2"});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE((*child)->writeInput("hello\n"));
  (*child)->closeInput();
  std::string output;
  std::string errors;
  readToEnd(**child, output, errors);
  EXPECT_EQ(output, "out:hello\n");
  EXPECT_EQ(errors, "err:hello\n");
  // The result is a raw wait status, hence the macros below.
  auto status = (*child)->closeAndWait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(CoprocessTest, AFailedExecIsTheStartsFailure) {
  // A missing file and a file that may not be executed fail with different errors, and both happen
  // in the child after the fork, so start has to learn of them before it returns.
  for (const char* path : {"/nonexistent/program", "/dev/null"}) {
    SCOPED_TRACE(path);
    auto child = Coprocess::start(path, {"program"});
    ASSERT_FALSE(child);
    // The second character tells "/nonexistent" from "/dev/null" and so picks the expected reason.
    EXPECT_EQ(child.error().message(),
              std::string("fork/exec ") + path + ": " +
                  (path[1] == 'n' ? "no such file or directory" : "permission denied"));
  }
}

TEST(CoprocessTest, WritingToAChildThatHasGoneIsAnErrorNotASignal) {
  auto child = Coprocess::start("/bin/true", {"true"});
  ASSERT_TRUE(child) << child.error().message();
  std::string output;
  std::string errors;
  // Together with the wait below, this makes sure that the reading end of the input pipe is closed
  // before the write.
  readToEnd(**child, output, errors);
  ::waitid(P_PID, static_cast<id_t>((*child)->pid()), nullptr, WEXITED | WNOWAIT);  // gone, not reaped
  Error err = (*child)->writeInput("more\n");
  EXPECT_EQ(err.message(), "write input of /bin/true: broken pipe");
  // A SIGPIPE that was merely blocked would stay pending and strike later, so surviving the write
  // is not proof enough.
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0);
}

TEST(CoprocessTest, AChildDiesWithTheThreadThatStartedIt) {
  // Declared outside the block so that it outlives the starting thread; the error is only a
  // placeholder until the start.
  Result<std::unique_ptr<Coprocess>> child = std::unexpected(Error::make("not started"));
  {
    // Destroyed at the end of the block, which ends the thread while the child still has most of
    // its 60 seconds to sleep.
    TaskThread starter;
    child = starter.run([] { return Coprocess::start("/bin/sleep", {"sleep", "60"}); });
  }
  ASSERT_TRUE(child) << child.error().message();
  // Looked at, not reaped: the destructor reaps it.
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>((*child)->pid()), &ended, WEXITED | WNOWAIT), 0);
  // Killed rather than exited: the sleep did not simply run out.
  EXPECT_EQ(ended.si_code, CLD_KILLED);
  EXPECT_EQ(ended.si_status, SIGKILL);
}

// Each way a child is started, run from a process of its own that the test
// kills with SIGKILL once the child runs: the child is killed with it,
// whichever thread started it.
TEST(ProcessTest, AChildDiesWithTheProcessThatStartedIt) {
  TempDir dir;
  const std::string pidFile = dir / "pid";
  const std::string program = dir.write("prog",
                                        "#!/bin/sh\necho $$ > " + pidFile + ".part && mv " + pidFile +
                                            ".part " + pidFile + "\nexec sleep 600\n",
                                        0755);
  struct startCase {
    const char* name;
    std::function<void()> start;  // does not return while the child runs
  };
  const startCase cases[] = {
      {"run to its end", [&] { (void)runCaptureOutput(program, {"prog"}); }},
      {"run to its end from a thread of its own",
       [&] { std::thread([&] { (void)runCaptureOutput(program, {"prog"}); }).join(); }},
      {"kept running",
       [&] {
         auto child = Coprocess::start(program, {"prog"});
         for (;;) {
           ::pause();
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pidFile);
    // The orphaned child comes to the test's own child, the subreaper of
    // what it starts, to be waited for.
    auto report = testing::reportFromChild([&]() -> std::string {
      if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        ::_exit(77);
      }
      const pid_t starter = ::fork();
      if (starter == 0) {
        c.start();
        ::_exit(0);
      }
      while (!std::filesystem::exists(pidFile)) {
        if (::waitpid(starter, nullptr, WNOHANG) != 0) {
          return "the starter ended first";
        }
        ::usleep(1000);
      }
      const pid_t child = std::stoi(testing::readFileText(pidFile));
      ::kill(starter, SIGKILL);
      ::waitpid(starter, nullptr, 0);
      // What the kernel sent the child as its parent died is on its way; a
      // SIGTERM ends only a child that was sent nothing.
      ::kill(child, SIGTERM);
      int status = 0;
      if (::waitpid(child, &status, 0) != child) {
        return "not the subreaper's to wait for";
      }
      return WIFSIGNALED(status) ? describeSignal(WTERMSIG(status), false) : "exited";
    });
    ASSERT_TRUE(report) << "the child could not be set up";
    EXPECT_EQ(*report, "signal: killed");
  }
}

// Once a termination signal has arrived, held back here so that the process
// goes on, no way of starting a child starts one, on any thread.
TEST(ProcessTest, NoChildStartsOnceTerminationHasBegun) {
  TempDir dir;
  const std::string ran = dir / "ran";
  const std::vector<std::string> argv = {"sh", "-c", "touch " + ran};
  auto outcome = [](const auto& started) {
    return started ? std::string("started")
                   : started.error().message() +
                         (started.error().is(std::errc::operation_canceled) ? " (ECANCELED)" : "");
  };
  auto report = testing::reportFromChild([&] {
    installTerminationHandlers();
    std::string seen = terminationBegun() ? "begun" : "not begun";
    // Never closed: the child ends with _exit, not by the signal.
    static auto* const heldOpen = new TerminationDeferred;
    static_cast<void>(heldOpen);
    ::raise(SIGTERM);
    seen += terminationBegun() ? ", begun" : ", not begun";
    seen += ", " + outcome(runCaptureOutput("/bin/sh", argv));
    seen += ", " + outcome(Coprocess::start("/bin/sh", argv));
    TaskThread other;
    seen += ", " + other.run([&] { return outcome(runCaptureOutput("/bin/sh", argv)); });
    seen += ", " + other.run([&] { return outcome(Coprocess::start("/bin/sh", argv)); });
    return seen;
  });
  ASSERT_TRUE(report) << "the child could not be set up";
  const std::string cancelled = ", fork/exec /bin/sh: operation canceled (ECANCELED)";
  EXPECT_EQ(*report, "not begun, begun" + cancelled + cancelled + cancelled + cancelled);
  EXPECT_FALSE(std::filesystem::exists(ran));
}

// Four callers hand in 25 tasks each at the same time, and all 100 must report the same thread.
TEST(TaskThreadTest, RunsEveryTaskOnOneThreadOfItsOwn) {
  TaskThread thread;
  std::set<std::thread::id> seen;
  std::vector<std::thread> callers;
  std::mutex seenMutex;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      for (int j = 0; j < 25; ++j) {
        // The value is unique to each task, such as 207 for caller 2 and task 7, so a result
        // handed to the wrong caller is noticed.
        auto [id, value] = thread.run([i, j] { return std::pair{std::this_thread::get_id(), i * 100 + j}; });
        EXPECT_EQ(value, i * 100 + j);
        // The set is filled by the callers' threads, not by the task thread, so it needs a lock.
        const std::lock_guard lock(seenMutex);
        seen.insert(id);
      }
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  // Must hold before the set's first element is read.
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_NE(*seen.begin(), std::this_thread::get_id());
}

}  // namespace
}  // namespace zarn
