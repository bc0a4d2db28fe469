#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace zarn {

class StatusLine;

// Where whole messages go. Each write() is one message, passed on at once and
// in one piece, never held back in a buffer.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view message) = 0;
  // The first write that failed, or none while every write has gone through.
  virtual Error failure() const { return {}; }
};

// Writes each message with write(2) on a descriptor, retrying EINTR and short
// writes. The first write that fails is kept as "write NAME: reason: MESSAGE"
// (the message without its line end), so that the message survives where the
// error is reported; it is up to the owner to look.
class FdSink final : public Sink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  void write(std::string_view message) override;
  Error failure() const override { return failure_; }

  // From now on each message steps around `line` (StatusLine::around): the
  // line is erased before it and drawn again after. Null, the default, writes
  // straight out. Set before other threads write; the line must outlive the
  // writes that use it.
  void stepAround(StatusLine* line) { line_ = line; }

 private:
  void writeNow(std::string_view message);

  int fd_;
  std::string name_;
  Error failure_;
  StatusLine* line_ = nullptr;
};

}  // namespace zarn
