#pragma once

#include <string>
#include <string_view>

namespace zarn {

// Where whole messages go. Each write() is one message, passed on at once and
// in one piece, never held back in a buffer.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view message) = 0;
};

// Writes each message with write(2) on a descriptor, retrying EINTR and short
// writes; errors are ignored (there is nowhere left to report them).
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write(std::string_view message) override;

 private:
  int fd_;
};

// Collects messages in memory; for tests and for building output whole.
class StringSink final : public Sink {
 public:
  void write(std::string_view message) override { text_.append(message); }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

}  // namespace zarn
