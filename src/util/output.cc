/*
 * Sends each message to a descriptor in a loop until every byte is out. When a status line is set,
 * the message goes through its around(), which gets writeNow as a callback, so both routes share
 * the same retry and failure handling.
 */
#include "util/output.h"

#include <unistd.h>

#include <cerrno>

#include "util/status_line.h"
#include "util/strings.h"

namespace zarn {

namespace {

std::string_view withoutLineEnd(std::string_view message) {
  if (message.ends_with('\n')) {
    message.remove_suffix(1);
  }
  return message;
}

}  // namespace

void FdSink::write(std::string_view message) {
  if (line_ != nullptr) {
    line_->around(message, [this](std::string_view m) { writeNow(m); });
    return;
  }
  writeNow(message);
}

void FdSink::writeNow(std::string_view message) {
  const char* data = message.data();
  std::size_t size = message.size();
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Later failures leave the first one in place.
      if (failure_.ok()) {
        const Error written = Error::fromErrno("write", name_, errno);
        failure_ = Error::make(strCat(written.message(), ": ", withoutLineEnd(message)));
      }
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace zarn
