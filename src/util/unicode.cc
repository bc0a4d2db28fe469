/*
 * Wraps utf8proc for UTF-8 decoding and encoding, case mapping, folding, trimming and a printable
 * test. Case mapping and trimming walk the text through decodeUtf8(), whose length is at least 1
 * even for a bad byte, so their loops always advance. Folding hands the whole text to utf8proc
 * instead and falls back to plain ASCII when that fails.
 */
#include "util/unicode.h"

#include <cstdlib>

#include <utf8proc.h>

namespace zarn {

namespace {
constexpr std::int32_t kReplacementChar = 0xFFFD;
constexpr std::int32_t kSharpS = 0xDF;

// utf8proc's mappings are the simple ones of UnicodeData.txt but for one
// choice of its own: it upper-cases ß (U+00DF) to ẞ (U+1E9E), where
// UnicodeData gives ß no upper-case mapping. Checked against every code point
// of Unicode 15; its lower-case mapping has no such exception.
std::int32_t simpleUpper(std::int32_t c) {
  return c == kSharpS ? c : utf8proc_toupper(c);
}

template <class Map>
std::string mapCase(std::string_view text, Map map) {
  std::string out;
  // Only a first guess, as a mapped character may take more bytes: upper-casing "a", the byte FF
  // and "b" turns 3 bytes into 5, because U+FFFD takes three.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    DecodedChar c = decodeUtf8(text, pos);
    appendUtf8(out, c.codePoint < 0 ? kReplacementChar : map(c.codePoint));
    pos += c.length;
  }
  return out;
}

bool isUnicodeSpace(std::int32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The -1 of an undecodable byte ends up here and is no space, so trimming stops at it.
      return c >= 0x2000 && c <= 0x200A;
  }
}
}  // namespace

// pos may be at most text.size(); at the end itself the result is -1 with length 1 as well, so
// callers test pos first. For the bytes C3 A9, position 0 gives U+00E9 with length 2, while
// position 1, inside the character, gives -1 with length 1.
DecodedChar decodeUtf8(std::string_view text, std::size_t pos) {
  utf8proc_int32_t codePoint = -1;
  auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                 static_cast<utf8proc_ssize_t>(text.size() - pos), &codePoint);
  if (length <= 0 || codePoint < 0) {
    return {-1, 1};
  }
  return {codePoint, static_cast<std::size_t>(length)};
}

void appendUtf8(std::string& out, std::int32_t codePoint) {
  // Four bytes hold the longest UTF-8 sequence. A value outside the Unicode range encodes to
  // length 0 and appends nothing.
  utf8proc_uint8_t buffer[4];
  auto length = utf8proc_encode_char(codePoint, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

std::string toUpperUnicode(std::string_view text) {
  return mapCase(text, simpleUpper);
}

std::string toLowerUnicode(std::string_view text) {
  return mapCase(text, [](std::int32_t c) { return utf8proc_tolower(c); });
}

// Folding can change the length: "Straße" and "STRASSE" both become "strasse". The length is
// passed explicitly, so a zero byte does not end the text. On success utf8proc allocates the
// result, which must be released with free() after copying.
std::string foldForComparison(std::string_view text) {
  utf8proc_uint8_t* folded = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &folded,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT |
                                                  UTF8PROC_CASEFOLD));
  // One invalid sequence sends the whole text down this path, so a valid "É" elsewhere in it keeps
  // its case.
  if (length < 0) {
    std::string bytes(text);
    for (char& c : bytes) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return bytes;
  }
  std::string result(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(length));
  std::free(folded);
  return result;
}

std::string_view trimUnicodeSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    DecodedChar c = decodeUtf8(text, begin);
    if (!isUnicodeSpace(c.codePoint)) {
      break;
    }
    begin += c.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    // Continuation bytes have the form 10xxxxxx. Stopping at begin keeps the scan out of what the
    // front pass has removed.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    DecodedChar c = decodeUtf8(text, start);
    // The character must reach exactly to end. In "a", space, byte 80, the step back lands on the
    // space, whose length 1 does not match the 2 bytes left, so the stray byte and the space
    // before it are kept.
    if (c.length != end - start || !isUnicodeSpace(c.codePoint)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool isPrintableCodePoint(std::int32_t codePoint) {
  // The ASCII space is let through first because its category, space separator, is not listed
  // below; other spaces such as U+00A0 are therefore not printable, nor are control and format
  // characters.
  if (codePoint == ' ') {
    return true;
  }
  switch (utf8proc_category(codePoint)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace zarn
