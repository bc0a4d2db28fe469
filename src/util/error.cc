/*
 * Builds errors as linked chains of immutable nodes and answers questions about them by walking
 * from the outermost node to its causes. The fromErrno overloads with paths join their words and
 * hand over to the two-argument one, which records the errno in the node. Wrapping copies the
 * cause's text into the new message and shares the cause's node, so reading the message needs no
 * walk, while the errno and sentinel look-ups do.
 */
#include "util/error.h"

#include <cctype>
#include <cstring>

namespace zarn {

std::string errnoReason(int errnum) {
  // strerrordesc_np is thread-safe and ignores the locale, unlike strerror.
  const char* description = strerrordesc_np(errnum);
  // The description is null for a number the C library does not know; the number itself then goes
  // into the text.
  std::string reason = description != nullptr ? description : "unknown error " + std::to_string(errnum);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

Error Error::make(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), 0, nullptr}));
}

Error Error::sentinel(std::string message) {
  return make(std::move(message));
}

Error Error::fromErrno(std::string_view op, int errnum) {
  std::string message(op);
  message.append(": ").append(errnoReason(errnum));
  return Error(std::make_shared<const Node>(Node{std::move(message), errnum, nullptr}));
}

Error Error::fromErrno(std::string_view op, std::string_view path, int errnum) {
  std::string operation;
  operation.reserve(op.size() + path.size() + 1);
  operation.append(op).append(" ").append(path);
  return fromErrno(operation, errnum);
}

Error Error::fromErrno(std::string_view op, std::string_view oldPath, std::string_view newPath, int errnum) {
  std::string paths;
  paths.append(oldPath).append(" ").append(newPath);
  return fromErrno(op, paths, errnum);
}

Error Error::wrap(std::string_view context, const Error& cause) {
  std::string message(context);
  message.append(": ").append(cause.message());
  // The new link carries errno 0, so errnum() passes over it to the cause's own value.
  return Error(std::make_shared<const Node>(Node{std::move(message), 0, cause.node_}));
}

bool Error::is(std::errc code) const {
  for (const Node* node = node_.get(); node != nullptr; node = node->cause.get()) {
    if (node->errnum == static_cast<int>(code)) {
      return true;
    }
  }
  return false;
}

bool Error::is(const Error& sentinelValue) const {
  // Sentinels match by node address, not by text, so two made from the same words stay distinct. A
  // success value has no node and matches nothing.
  if (!sentinelValue.node_) {
    return false;
  }
  for (const Node* node = node_.get(); node != nullptr; node = node->cause.get()) {
    if (node == sentinelValue.node_.get()) {
      return true;
    }
  }
  return false;
}

int Error::errnum() const {
  for (const Node* node = node_.get(); node != nullptr; node = node->cause.get()) {
    if (node->errnum != 0) {
      return node->errnum;
    }
  }
  return 0;
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

}  // namespace zarn
