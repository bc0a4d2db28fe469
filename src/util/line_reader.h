#pragma once

#include <string>

#include "util/fd.h"

namespace zarn {

// One buffered line reader over a descriptor it does not own. A single reader
// serves a whole run, so nothing read ahead from a pipe is ever lost.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The bytes up to and including the next line feed, or up to the end of
  // input. End of input and read failures are not errors: what was read before
  // them is returned, possibly nothing.
  std::string readLine();

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool eof_ = false;
};

}  // namespace zarn
