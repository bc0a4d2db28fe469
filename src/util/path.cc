/*
 * Works on the path text alone and never asks the file system, so a ".." after a symbolic link is
 * resolved by name. cleanPath rewrites in one pass from left to right; joinPath and dirPart
 * prepare a string and hand it over. extensionOf and baseName do no cleaning and return views, so
 * the caller's text must outlive them.
 */
#include "util/path.h"

namespace zarn {

std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where ".." may no longer backtrack
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    // Testing r + 1 == n here lets the next branch read path[r + 1] within bounds.
    if (path[r] == '/' || (path[r] == '.' && (r + 1 == n || path[r + 1] == '/'))) {
      ++r;  // an empty or "." element
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        // Drops the last element with its slash: "a/b" shrinks to "a", while "/a" stops at dotdot
        // and leaves "/".
        while (w > dotdot && out[w] != '/') {
          --w;
        }
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) {
          out.push_back('/');
        }
        out.append("..");
        // A kept ".." becomes part of the floor, so in "../.." the second does not remove the
        // first.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      while (r < n && path[r] != '/') {
        out.push_back(path[r]);
        ++r;
      }
    }
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view element : elements) {
    if (element.empty()) {
      continue;
    }
    if (any) {
      joined.push_back('/');
    }
    joined.append(element);
    any = true;
  }
  if (!any) {
    return "";
  }
  return cleanPath(joined);
}

std::string dirPart(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  // The slash stays in the cut so that "/a" gives "/", not an empty string that would clean to
  // ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string_view extensionOf(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') {
      break;
    }
    if (c == '.') {
      return path.substr(i - 1);
    }
  }
  return {};
}

std::string_view baseName(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path == "/") {
    return path;
  }
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace zarn
