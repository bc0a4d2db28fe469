/*
 * Names a file's content type by comparing its leading bytes with fixed tables and returning the
 * first match, so the order of the tables and of their rows is part of the result.
 * detectContentType cuts the input to kSniffLength, then tries the HTML tags, the rows before MP4,
 * the MP4 box check and the rows after it. When none fits, one control byte foreign to text makes
 * the answer a generic binary type, and otherwise it is plain text. Nothing is kept between calls;
 * the helpers read or narrow views of the caller's bytes.
 */
#include "media/content_type.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace zarn {

namespace {

using bytes = std::span<const unsigned char>;

bool isWhiteSpace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// The result views the same storage as data; input that is all blanks, or empty, gives an empty
// span.
bytes skipWhiteSpace(bytes data) {
  std::size_t i = 0;
  while (i < data.size() && isWhiteSpace(data[i])) {
    ++i;
  }
  return data.subspan(i);
}

// "tag": an HTML-ish tag after leading white space, letters matched without
// regard to case, followed by a blank or ">".
bool matchesHtmlTag(bytes data, std::string_view tag) {
  data = skipWhiteSpace(data);
  // The extra byte is the one after the tag, read below without another check.
  if (data.size() < tag.size() + 1) {
    return false;
  }
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(tag[i]);
    unsigned char have = data[i];
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Only letter positions are folded,
    // because the same mask would turn '<' (0x3C) into 0x1C and break the match.
    if (want >= 'A' && want <= 'Z') {
      have &= 0xDF;  // fold a lower-case letter onto upper case
    }
    if (have != want) {
      return false;
    }
  }
  // The closing byte keeps "<B" from matching "<BODY>", so tags that begin alike do not depend on
  // their order in the table.
  unsigned char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// The length test must come first, since std::equal reads pattern.size() bytes of data unchecked.
// The cast matters where char is signed: '\x89' would otherwise be compared as a negative number.
bool matchesExact(bytes data, std::string_view pattern) {
  return data.size() >= pattern.size() &&
         std::equal(pattern.begin(), pattern.end(), data.begin(),
                    [](char p, unsigned char d) { return static_cast<unsigned char>(p) == d; });
}

// "masked": every byte, with the mask's bits kept, equals the pattern's byte.
bool matchesMasked(bytes data, std::string_view pattern, std::string_view mask, bool skipSpace) {
  if (skipSpace) {
    data = skipWhiteSpace(data);
  }
  if (data.size() < pattern.size()) {
    return false;
  }
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // The mask is applied to the data alone, so a pattern byte must be zero wherever its mask byte
    // is zero, or the row can never match.
    if ((data[i] & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// Needs at least four bytes. Each is widened first, so that a leading byte of 0x80 or more is not
// shifted into the sign bit of an int.
std::uint32_t bigEndian32(bytes data) {
  return (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) | (std::uint32_t{data[2]} << 8) |
         std::uint32_t{data[3]};
}

// An ISO base media file whose first box is "ftyp" naming an "mp4" brand.
bool matchesMp4(bytes data) {
  if (data.size() < 12) {
    return false;
  }
  const std::uint32_t boxSize = bigEndian32(data);
  // The whole box must lie within the bytes given, which bounds the loop below. A size of 0 passes
  // here, but the loop then has no brand to visit and the answer is false.
  if (boxSize % 4 != 0 || boxSize > data.size()) {
    return false;
  }
  if (!matchesExact(data.subspan(4), "ftyp")) {
    return false;
  }
  // Offset 8 is the major brand; 12 the minor version (never a brand); then compatible brands.
  for (std::size_t offset = 8; offset < boxSize; offset += 4) {
    if (offset == 12) {
      continue;
    }
    // Three of a brand's four bytes are compared, so "mp41" and "mp42" both count. With a box size
    // of 24 the brands looked at are those at offsets 8, 16 and 20.
    if (offset + 3 <= data.size() && matchesExact(data.subspan(offset), "mp4")) {
      return true;
    }
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as is everything from
// 0x20 up, so accented or UTF-8 text is not taken for binary.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

enum class kind { exact, masked, maskedAfterSpace };

// The views point at string literals, so the type handed to the caller stays valid for the whole
// run.
struct signature {
  kind how;
  std::string_view pattern;
  std::string_view mask;  // for masked kinds; same length as pattern
  std::string_view type;
};

using namespace std::string_view_literals;

// Letters must be upper case here, because matchesHtmlTag folds the data only where the tag has an
// upper-case letter.
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

// Ignores bytes 4 to 7 and compares the four on either side. The sv suffix keeps the zero bytes; a
// view made from a plain C string would end at the first of them, and matchesMasked would index
// past it.
constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// The rows after the HTML tags and before the MP4 rule, in order.
constexpr std::array kSignaturesBeforeMp4 = {
    signature{kind::maskedAfterSpace, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml; charset=utf-8"sv},
    signature{kind::exact, "%PDF-"sv, ""sv, "application/pdf"sv},
    signature{kind::exact, "%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    signature{kind::masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    signature{kind::masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    signature{kind::masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
    signature{kind::exact, "\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    signature{kind::exact, "\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    signature{kind::exact, "BM"sv, ""sv, "image/bmp"sv},
    signature{kind::exact, "GIF87a"sv, ""sv, "image/gif"sv},
    signature{kind::exact, "GIF89a"sv, ""sv, "image/gif"sv},
    signature{kind::masked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    signature{kind::exact, "\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"sv},
    signature{kind::exact, "\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    signature{kind::masked,
              "FORM\x00\x00\x00\x00"
              "AIFF"sv,
              kRiffMask, "audio/aiff"sv},
    signature{kind::masked, "ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"sv},
    signature{kind::masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"sv},
    signature{kind::masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"sv},
    signature{kind::masked,
              "RIFF\x00\x00\x00\x00"
              "AVI "sv,
              kRiffMask, "video/avi"sv},
    signature{kind::masked, "RIFF\x00\x00\x00\x00WAVE"sv, kRiffMask, "audio/wave"sv},
};

// Only the closing "LP" is compared, yet the data must be as long as the whole pattern.
constexpr std::string_view kEotPattern =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00"
    "\x00\x00\x00\x00\x00\x00LP"sv;
constexpr std::string_view kEotMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00"
    "\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;

// The rows after the MP4 rule, in order.
constexpr std::array kSignaturesAfterMp4 = {
    signature{kind::exact, "\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv},
    signature{kind::masked, kEotPattern, kEotMask, "application/vnd.ms-fontobject"sv},
    signature{kind::exact, "\x00\x01\x00\x00"sv, ""sv, "font/ttf"sv},
    signature{kind::exact, "OTTO"sv, ""sv, "font/otf"sv},
    signature{kind::exact, "ttcf"sv, ""sv, "font/collection"sv},
    signature{kind::exact, "wOFF"sv, ""sv, "font/woff"sv},
    signature{kind::exact, "wOF2"sv, ""sv, "font/woff2"sv},
    signature{kind::exact, "\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    signature{kind::exact, "PK\x03\x04"sv, ""sv, "application/zip"sv},
    signature{kind::exact, "Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
    signature{kind::exact, "Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"sv},
    signature{kind::exact,
              "\x00"
              "asm"sv,
              ""sv, "application/wasm"sv},
};

bool matches(bytes data, const signature& s) {
  switch (s.how) {
    case kind::exact:
      return matchesExact(data, s.pattern);
    case kind::masked:
      return matchesMasked(data, s.pattern, s.mask, false);
    case kind::maskedAfterSpace:
      return matchesMasked(data, s.pattern, s.mask, true);
  }
  return false;
}

}  // namespace

std::string_view detectContentType(std::span<const unsigned char> head) {
  // first() requires a count no larger than the span, hence the min for short files.
  const bytes data = head.first(std::min(head.size(), kSniffLength));

  for (std::string_view tag : kHtmlTags) {
    if (matchesHtmlTag(data, tag)) {
      return "text/html; charset=utf-8";
    }
  }
  for (const signature& s : kSignaturesBeforeMp4) {
    if (matches(data, s)) {
      return s.type;
    }
  }
  // A brand may stand at several offsets, which a row with one fixed pattern cannot express.
  if (matchesMp4(data)) {
    return "video/mp4";
  }
  for (const signature& s : kSignaturesAfterMp4) {
    if (matches(data, s)) {
      return s.type;
    }
  }
  const bytes text = skipWhiteSpace(data);
  // One such byte is enough. Empty or all-blank input has none and so comes out as plain text.
  if (std::any_of(text.begin(), text.end(), isBinaryByte)) {
    return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace zarn
