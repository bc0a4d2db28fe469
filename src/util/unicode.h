#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn {

// Decodes one UTF-8 character at text[pos]. Returns its code point and byte
// length, or -1 and length 1 for a byte that does not begin a valid sequence.
struct DecodedChar {
  std::int32_t codePoint;
  std::size_t length;
};
DecodedChar decodeUtf8(std::string_view text, std::size_t pos);

// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string& out, std::int32_t codePoint);

// Simple (one-to-one) Unicode case mapping, character by character; every byte
// that is not valid UTF-8 becomes U+FFFD.
std::string toUpperUnicode(std::string_view text);
std::string toLowerUnicode(std::string_view text);

// The form in which a file system that ignores case or normalises names may
// take two names for one: NFKC with Unicode case folding. Text that is not
// valid UTF-8 keeps its bytes, with ASCII letters in lower case.
std::string foldForComparison(std::string_view text);

// Strips Unicode white space (White_Space property) from both ends.
std::string_view trimUnicodeSpace(std::string_view text);

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintableCodePoint(std::int32_t codePoint);

}  // namespace zarn
