#include "util/terminal.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

// Last: it defines a macro for every capability name.
#include <term.h>

namespace zarn {

namespace {

// A capability's string without its padding ("$<50>"), or "" when the type
// has none.
std::string_view capabilityWithoutPadding(const char* name) {
  const char* value = ::tigetstr(name);
  // (char*)-1 says the name is no string capability.
  if (value == nullptr || reinterpret_cast<std::intptr_t>(value) == -1) {
    return {};
  }
  std::string_view text(value);
  if (const auto padding = text.find("$<"); padding != std::string_view::npos) {
    text = text.substr(0, padding);
  }
  return text;
}

}  // namespace

std::size_t terminalColumns(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) {
    return 0;
  }
  return size.ws_col;
}

std::size_t columnsFromValue(const char* value) {
  if (value == nullptr) {
    return 0;
  }
  const std::string_view text(value);
  if (text.empty() || text.size() > 5) {
    return 0;
  }
  std::size_t width = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return 0;
    }
    width = width * 10 + static_cast<std::size_t>(c - '0');
  }
  return width;
}

bool sameTerminal(int fd, int otherFd) {
  struct stat st {};
  struct stat otherSt {};
  if (::isatty(fd) == 0 || ::isatty(otherFd) == 0 || ::fstat(fd, &st) != 0 ||
      ::fstat(otherFd, &otherSt) != 0) {
    return false;
  }
  return st.st_rdev == otherSt.st_rdev;
}

bool canRedrawInPlace(const char* term) {
  if (term == nullptr || *term == '\0') {
    return false;
  }
  int found = 0;
  // The descriptor -1 keeps the library away from every terminal: only the
  // database is read. 0 is curses' OK, and found 1 a type it knows.
  if (::setupterm(term, -1, &found) != 0 || found != 1) {
    return false;
  }
  const bool can = capabilityWithoutPadding("cr") == "\r" && capabilityWithoutPadding("ed") == "\x1b[J";
  ::del_curterm(cur_term);
  return can;
}

bool inForeground(int fd) {
  const pid_t foreground = ::tcgetpgrp(fd);
  return foreground == -1 || foreground == ::getpgrp();
}

}  // namespace zarn
