#pragma once

#include <algorithm>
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

// The text with A-Z lowered to a-z and every other byte as it is, whatever
// the locale.
inline std::string asciiLower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower;
}

}  // namespace zarn
