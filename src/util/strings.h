#pragma once

#include <string>
#include <string_view>

namespace zarn {

// Concatenates texts into one message, so that it can be written in one piece.
template <class... Parts>
std::string strCat(const Parts&... parts) {
  std::string out;
  out.reserve((std::string_view(parts).size() + ... + 0));
  (out.append(std::string_view(parts)), ...);
  return out;
}

}  // namespace zarn
