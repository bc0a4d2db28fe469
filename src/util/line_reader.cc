#include "util/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace zarn {

namespace {
constexpr std::size_t kReadChunk = 4096;
}  // namespace

std::string LineReader::readLine() {
  std::size_t searched = start_;
  for (;;) {
    std::size_t lineFeed = buffer_.find('\n', searched);
    if (lineFeed != std::string::npos) {
      std::string line = buffer_.substr(start_, lineFeed + 1 - start_);
      start_ = lineFeed + 1;
      return line;
    }
    if (eof_) {
      std::string rest = buffer_.substr(start_);
      buffer_.clear();
      start_ = 0;
      return rest;
    }
    // Drop what earlier lines used up before reading more.
    buffer_.erase(0, start_);
    start_ = 0;
    searched = buffer_.size();

    char chunk[kReadChunk];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // A read failure ends the input like end of file does: every later
      // question finds no answer.
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace zarn
