#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace zarn {

// An immutable, chained error value. A default-constructed Error means success.
// Each link keeps its message and the errno of the failed system call (0 when
// none), so callers can ask "is this ENOENT?" without parsing text.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A plain error with a fixed text and no errno.
  static Error make(std::string message);
  // A sentinel: compare with is(sentinel), which matches this very value.
  static Error sentinel(std::string message);
  // "OP: reason", the reason being the lower-cased system description of errnum.
  static Error fromErrno(std::string_view op, int errnum);
  // "OP PATH: reason".
  static Error fromErrno(std::string_view op, std::string_view path, int errnum);
  // "OP OLD NEW: reason", for failures that name two paths (rename).
  static Error fromErrno(std::string_view op, std::string_view oldPath, std::string_view newPath, int errnum);
  // "CONTEXT: cause", keeping the cause for is().
  static Error wrap(std::string_view context, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // True when some link of the chain carries this errno.
  bool is(std::errc code) const;
  // True when some link of the chain is this sentinel.
  bool is(const Error& sentinelValue) const;
  // The errno of the outermost link that has one (the first met going from
  // this error down its causes), or 0.
  int errnum() const;
  // The whole text; empty for success.
  const std::string& message() const;

 private:
  struct Node {
    std::string message;
    int errnum = 0;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// The system's description of errnum with its first letter in lower case:
// "no such file or directory", "permission denied".
std::string errnoReason(int errnum);

}  // namespace zarn
