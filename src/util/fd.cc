/*
 * Opens descriptors and pipes and hands each one at once to an Fd, so an early return closes
 * whatever was already opened. A failed open or pipe comes back as an Error that carries errno.
 */
#include "util/fd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zarn {

void Fd::reset(int fd) {
  // A negative number means nothing is held, so resetting an empty or released Fd closes nothing.
  if (fd_ >= 0) {
    // The descriptor is gone whatever close reports, so retrying would be wrong.
    ::close(fd_);
  }
  fd_ = fd;
}

Result<Fd> openFile(const std::string& path, int flags, unsigned mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
      return Fd(fd);
    }
    if (errno != EINTR) {
      return std::unexpected(Error::fromErrno("open", path, errno));
    }
  }
}

std::size_t openFileLimit() {
  rlimit limit{};
  // The last test matters where size_t is narrower than rlim_t: the cast below would cut the limit
  // short.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > SIZE_MAX) {
    return SIZE_MAX;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

Result<std::pair<Fd, Fd>> makePipe() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::unexpected(Error::fromErrno("pipe2", errno));
  }
  return std::pair<Fd, Fd>(Fd(ends[0]), Fd(ends[1]));
}

Result<std::vector<std::pair<Fd, Fd>>> makePipes(std::size_t count) {
  std::vector<std::pair<Fd, Fd>> pipes;
  pipes.reserve(count);
  while (pipes.size() < count) {
    auto pipe = makePipe();
    if (!pipe) {
      // The pipes made so far close as the vector is destroyed.
      return std::unexpected(pipe.error());
    }
    pipes.push_back(std::move(*pipe));
  }
  return pipes;
}

}  // namespace zarn
