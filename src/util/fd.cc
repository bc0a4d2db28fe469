#include "util/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zarn {

void Fd::reset(int fd) {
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

}  // namespace zarn
