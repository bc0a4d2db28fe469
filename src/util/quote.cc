/*
 * Builds the quoted form in one pass from left to right. quote handles ASCII byte by byte and
 * decodes the rest, copying printable characters and passing others to appendEscaped, which picks
 * the escape and has appendHex write its digits. Bytes that do not decode go straight to
 * appendHex.
 */
#include "util/quote.h"

#include <cstdint>

#include "util/unicode.h"

namespace zarn {

namespace {
constexpr char kLowerHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t value, int digits) {
  // Highest digit first, leading zeros included: 0x1f in 4 digits gives 001f.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

void appendEscaped(std::string& out, std::int32_t c) {
  switch (c) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (c < ' ' || c == 0x7F) {
    out.append("\\x");
    appendHex(out, static_cast<std::uint32_t>(c), 2);
  } else if (c < 0x10000) {
    out.append("\\u");
    appendHex(out, static_cast<std::uint32_t>(c), 4);
  } else {
    out.append("\\U");
    appendHex(out, static_cast<std::uint32_t>(c), 8);
  }
}
}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      // ASCII needs no decoding.
      ++pos;
      if (byte == '"' || byte == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(byte));
      } else if (byte >= ' ' && byte < 0x7F) {
        out.push_back(static_cast<char>(byte));
      } else {
        appendEscaped(out, byte);
      }
      continue;
    }
    DecodedChar c = decodeUtf8(text, pos);
    if (c.codePoint < 0) {
      // Only the byte at pos is written, so this relies on c.length being 1 here: a larger length
      // would drop bytes, and 0 would never end the loop.
      out.append("\\x");
      appendHex(out, byte, 2);
    } else if (isPrintableCodePoint(c.codePoint)) {
      out.append(text.substr(pos, c.length));
    } else {
      appendEscaped(out, c.codePoint);
    }
    pos += c.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace zarn
