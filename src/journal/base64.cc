/*
 * Turns bytes into padded base64 text and back, three bytes at a time through a 24-bit number that
 * holds four 6-bit digits. Decoding finds each digit's value by its place in the same alphabet
 * string that encoding indexes. It then encodes its own result and compares, so the two functions
 * must keep agreeing on alphabet and padding.
 */
#include "journal/base64.h"

namespace zarn {

namespace {

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(kBase64[(n >> 6) & 63]);
    out.push_back(kBase64[n & 63]);
  }
  // One or two bytes may be left. The single byte "M" (0x4D) becomes 0x4D0000, whose top digits 19
  // and 16 give "TQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) {
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t n = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      std::uint32_t digit = 0;
      // The digit of a padding sign stays 0, so the shifts still line up. A "=" elsewhere is not
      // in the alphabet and fails the search below.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++padding;
      } else {
        const std::size_t at = kBase64.find(c);
        if (at == std::string_view::npos || padding > 0) {
          return std::nullopt;
        }
        digit = static_cast<std::uint32_t>(at);
      }
      n = (n << 6) | digit;
    }
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (padding < 2) {
      out.push_back(static_cast<char>((n >> 8) & 0xFF));
    }
    if (padding < 1) {
      out.push_back(static_cast<char>(n & 0xFF));
    }
  }
  // Only one encoding of each byte string is accepted.
  if (base64Encode(out) != text) {
    // "TR==" also yields "M", since the low bits are dropped, but encodes back as "TQ==".
    return std::nullopt;
  }
  return out;
}

}  // namespace zarn
