#pragma once

// Shared fixtures for the unit tests: real temporary directories, scoped
// environment overrides, a stand-in exiftool for failures the real one cannot
// be made to show, child processes for what a test must not do to itself
// (giving up root, lowering a limit), and file-system calls that refuse what
// a test asks them to.

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "transfer/file_system_calls.h"
#include "util/fd.h"
#include "util/output.h"

namespace zarn::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zarn-test-XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) {
      std::abort();
    }
    path_ = made;
  }
  ~TempDir() {
    std::error_code ignored;
    // Restore permissions a test may have taken away, so everything can go.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        ::chmod(it->path().c_str(), 0755);
      }
    }
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file (creating missing parents) and returns its path.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    std::string full = *this / name;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    {
      std::ofstream out(full, std::ios::binary | std::ios::trunc);
      out << content;
    }
    ::chmod(full.c_str(), mode);
    return full;
  }

 private:
  std::string path_;
};

// Sets (or unsets, with nullopt) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    const char* old = std::getenv(name_.c_str());  // NOLINT(concurrency-mt-unsafe)
    if (old != nullptr) {
      old_ = old;
    }
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      ::unsetenv(name_.c_str());  // NOLINT(concurrency-mt-unsafe)
    }
    ::tzset();  // NOLINT(concurrency-mt-unsafe)
  }

  std::string name_;
  std::optional<std::string> old_;
};

// Reads a whole file; "" when it cannot be read.
inline std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A stand-in `exiftool` shell script in a temp bin dir, first on PATH for the scope.
class FakeExiftool {
 public:
  explicit FakeExiftool(const std::string& scriptBody)
      : path_(dir_.write("bin/exiftool", "#!/bin/sh\n" + scriptBody + "\n", 0755)),
        env_("PATH", dir_.path() + "/bin:/usr/bin:/bin") {}
  const std::string& path() const { return path_; }
  std::string binDir() const { return dir_.path() + "/bin"; }

 private:
  TempDir dir_;
  std::string path_;
  ScopedEnv env_;
};

// Changes the working directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ignored;
    std::filesystem::current_path(old_, ignored);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// The read end of a pipe that already holds input and whose write end is
// closed: reads see input, then end of input (as answers piped from a file).
// input must fit in the pipe's buffer (64 KiB).
inline Fd pipeHolding(const std::string& input) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::abort();
  }
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  if (::write(writeEnd.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    std::abort();
  }
  return readEnd;
}

// How a forked child that ran fn ended: its wait status, and what fn wrote
// to the descriptor it is handed. The child exits with status 0 once fn
// returns, unless fn ends it first. nullopt when no child could be made.
struct childEnd {
  int status = 0;
  std::string text;
};
inline std::optional<childEnd> endOfChild(const std::function<void(int report)>& fn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    return std::nullopt;
  }
  if (child == 0) {
    readEnd.reset();
    fn(writeEnd.get());
    ::_exit(0);
  }
  writeEnd.reset();
  childEnd end;
  char buffer[4096];
  for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) {
    end.text.append(buffer, static_cast<std::size_t>(n));
  }
  if (::waitpid(child, &end.status, 0) != child) {
    return std::nullopt;
  }
  return end;
}

// Writes all of text to fd, or ends the process with status 1.
inline void reportOrEnd(int fd, std::string_view text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::_exit(1);
  }
}

// Runs fn in a forked child and returns the text it reports. nullopt when the
// child does not end with status 0: fn may leave early with _exit(77) when the
// child cannot be set up as the test needs.
inline std::optional<std::string> reportFromChild(const std::function<std::string()>& fn) {
  auto end = endOfChild([&fn](int report) { reportOrEnd(report, fn()); });
  if (!end || !WIFEXITED(end->status) || WEXITSTATUS(end->status) != 0) {
    return std::nullopt;
  }
  return end->text;
}

// In a child process: gives up root's privileges for good (user and group
// nobody), so that permission bits apply. True when that worked or the
// process was not root to begin with.
inline bool dropRoot() {
  if (::geteuid() != 0) {
    return true;
  }
  return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

// Why a program killed by a signal here cannot leave a core in its working
// directory, or nullopt when it can (a plain core_pattern, a core size limit
// that may be raised).
inline std::optional<std::string> whyNoCoreDumps() {
  std::ifstream in("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(in, pattern);
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
    return "core_pattern is '" + pattern + "': a core may not be written in a temp dir";
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_max == 0) {
    return std::string("the hard core-size limit is 0 here");
  }
  return std::nullopt;
}

// A temp dir on another file system than near's, or nullptr and the reason
// when the machine has none (/dev/shm missing, or on the same file system).
inline std::unique_ptr<TempDir> tempDirOnOtherFileSystem(const TempDir& near, std::string& whyNot) {
  constexpr const char* kShm = "/dev/shm";
  struct stat shm {};
  struct stat nearStat {};
  if (::stat(kShm, &shm) != 0 || !S_ISDIR(shm.st_mode) || ::access(kShm, W_OK) != 0) {
    whyNot = "no writable /dev/shm";
    return nullptr;
  }
  if (::stat(near.path().c_str(), &nearStat) != 0 || shm.st_dev == nearStat.st_dev) {
    whyNot = "/dev/shm and the temp dir lie on one file system";
    return nullptr;
  }
  ScopedEnv env("TMPDIR", std::string(kShm));
  return std::make_unique<TempDir>();
}

// A sink that collects the messages in memory, for a test to read.
class StringSink final : public Sink {
 public:
  void write(std::string_view message) override { text_.append(message); }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

// A number of the calling thread's own, never given to another thread of the
// test run (a thread id may be given again once its thread has ended).
inline int threadSerial() {
  static std::atomic<int> last{0};
  thread_local const int serial = ++last;
  return serial;
}

// A count that threads may raise at once; a copy starts from the count copied.
struct AtomicCount {
  AtomicCount() = default;
  AtomicCount(const AtomicCount& other) : value(other.value.load()) {}
  AtomicCount& operator=(const AtomicCount& other) {
    value = other.value.load();
    return *this;
  }
  std::atomic<int> value{0};
};

// The real file-system calls, less those a test refuses: each errno set here
// makes that call fail with it, and every refused call is counted. `devices`
// plays several file systems within one: stat of a directory listed there
// reports that device.
struct RefusingCalls : FileSystemCalls {
  int unnamedFiles = 0;              // openUnnamed
  int noReplaceFlag = 0;             // renameNoReplace
  int linkByDescriptor = 0;          // linkOpenFile
  int links = 0;                     // linkOpenFile and link (a file system without hard links)
  int kernelCopy = 0;                // copyFileRange
  bool kernelCopiesNothing = false;  // copyFileRange returns 0 at once
  std::map<std::string, dev_t> devices;
  mutable AtomicCount refusedCalls;

  int refused() const { return refusedCalls.value.load(); }

  Result<struct stat> stat(const std::string& path) const override {
    auto st = FileSystemCalls::stat(path);
    if (auto device = devices.find(path); st && device != devices.end()) {
      st->st_dev = device->second;
    }
    return st;
  }
  Result<Fd> openUnnamed(const std::string& dir, mode_t mode) const override {
    if (unnamedFiles != 0) {
      return std::unexpected(refuse("open", dir, unnamedFiles));
    }
    return FileSystemCalls::openUnnamed(dir, mode);
  }
  Error linkOpenFile(const Fd& file, const std::string& newPath) const override {
    if (int refusal = links != 0 ? links : linkByDescriptor; refusal != 0) {
      return refuse("link", newPath, refusal);
    }
    return FileSystemCalls::linkOpenFile(file, newPath);
  }
  Error link(const std::string& oldPath, const std::string& newPath) const override {
    if (links != 0) {
      return refuse("link", newPath, links);
    }
    return FileSystemCalls::link(oldPath, newPath);
  }
  Error renameNoReplace(const std::string& oldPath, const std::string& newPath) const override {
    if (noReplaceFlag != 0) {
      return refuse("rename", newPath, noReplaceFlag);
    }
    return FileSystemCalls::renameNoReplace(oldPath, newPath);
  }
  Result<std::size_t> copyFileRange(const Fd& in, off_t& inOffset, const Fd& out, const std::string& path,
                                    std::size_t length) const override {
    if (kernelCopiesNothing) {
      return 0;
    }
    if (kernelCopy != 0) {
      return std::unexpected(refuse("copy_file_range", path, kernelCopy));
    }
    return FileSystemCalls::copyFileRange(in, inOffset, out, path, length);
  }

 private:
  Error refuse(const char* op, const std::string& path, int errnum) const {
    ++refusedCalls.value;
    return Error::fromErrno(op, path, errnum);
  }
};

// Where the bundled sample media live.
inline std::string mediaDir() {
  return std::string(ZARN_TEST_DATA_DIR) + "/media";
}

}  // namespace zarn::testing
