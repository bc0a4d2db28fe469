#include "util/output.h"

#include <unistd.h>

#include <cerrno>

namespace zarn {

void FdSink::write(std::string_view message) {
  const char* data = message.data();
  std::size_t size = message.size();
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace zarn
