// Runs a command and reports the peak resident set of that process alone, for
// bench/large_file.sh.
//
//   peak_rss OUT COMMAND [ARG...]
//
// writes "VMHWM_KB WAIT4_MAXRSS_KB" to OUT and exits with the command's status.
// The first figure is the command's own VmHWM, read from /proc while the
// process stops at its exit (ptrace's exit event, before its memory goes),
// so it counts only that process. The second is what wait4 reports, which on
// Linux is the larger of the process's own peak and that of every child it
// waited for: for zarn that includes exiftool, which is why it is not used.

#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// VmHWM of PID in KiB, or -1 when it cannot be read.
long readVmHwm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: peak_rss OUT COMMAND [ARG...]\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      std::perror("ptrace traceme");
      _exit(127);
    }
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }

  long hwm = -1;
  bool started = false;
  int status = 0;
  rusage usage{};
  for (;;) {
    if (wait4(pid, &status, 0, &usage) < 0) {
      std::perror("wait4");
      return 1;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      break;
    }
    if (!WIFSTOPPED(status)) {
      continue;
    }
    int sig = WSTOPSIG(status);
    if (!started && sig == SIGTRAP) {
      // The stop after execvp: from here on, stop once more at the exit.
      started = true;
      ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
      sig = 0;
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      hwm = readVmHwm(pid);
      sig = 0;
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
  }

  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "%ld %ld\n", hwm, usage.ru_maxrss);
  std::fclose(out);
  if (hwm < 0) {
    std::fprintf(stderr, "peak_rss: no VmHWM read for %s\n", argv[2]);
    return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
