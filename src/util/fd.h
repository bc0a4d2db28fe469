#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace zarn {

// A move-only owner of a file descriptor; the destructor closes it and ignores
// the result, so every path out of a function closes what it opened.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The only caller of ::open; always adds O_CLOEXEC and retries EINTR.
// Fails as "open PATH: reason".
Result<Fd> openFile(const std::string& path, int flags, unsigned mode = 0);

// How many descriptors the process may have open (the soft RLIMIT_NOFILE);
// SIZE_MAX when unlimited, or when the limit cannot be read.
std::size_t openFileLimit();

// A pipe, both ends close-on-exec: first the read end, then the write end.
// Fails as "pipe2: reason".
Result<std::pair<Fd, Fd>> makePipe();
// `count` such pipes, or the first failure.
Result<std::vector<std::pair<Fd, Fd>>> makePipes(std::size_t count);

}  // namespace zarn
