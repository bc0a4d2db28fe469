/*
 * Checks content type detection on byte strings built in memory and on sample media files. The
 * bytes reach detectContentType through sniff, and ftypBox builds the head of an ISO media file
 * with chosen brands and a chosen box size. Data that matches no signature comes out as text/plain
 * or application/octet-stream, depending on the bytes it holds.
 */
#include "media/content_type.h"

#include <string>

#include <gtest/gtest.h>

#include "testutil.h"

namespace zarn {
namespace {

using namespace std::string_literals;

// The length comes from size(), so NUL bytes inside the string are passed on. The span borrows the
// memory of the string and copies nothing.
std::string_view sniff(const std::string& bytes) {
  return detectContentType(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// An ISO media file head: a first box of boxSize bytes holding brands.
std::string ftypBox(std::uint32_t boxSize, const std::string& major, const std::string& compatible) {
  std::string box;
  // The box size comes first, as four big-endian bytes: 24 gives 00 00 00 18 and 256 gives 00 00
  // 01 00.
  box += static_cast<char>(boxSize >> 24);
  box += static_cast<char>(boxSize >> 16);
  box += static_cast<char>(boxSize >> 8);
  box += static_cast<char>(boxSize);
  // This puts the major brand at offset 8, four zero bytes of minor version at 12 and the
  // compatible brands from 16 on. The s suffix keeps the NUL bytes, at which a plain literal would
  // end.
  box += "ftyp" + major + "\0\0\0\0"s + compatible;
  // Pads up to boxSize and never cuts: for 24 with one compatible brand, 20 bytes are written and
  // 4 zeros added.
  box.resize(std::max<std::size_t>(box.size(), boxSize), '\0');
  // The header of a second box follows, so the data goes on after the first box.
  return box + "\0\0\0\x08mdat"s;
}

TEST(ContentTypeTest, SignatureRows) {
  struct sniffCase {
    const char* name;
    std::string bytes;
    const char* type;
  };
  // A box of 256 or 512 bytes starts with 00 00 01 00 or 00 00 02 00, which is taken for an icon
  // before the brands count. Some literals are split after a hex escape because the next letter is
  // a hex digit: "\x18ftyp" would take the f into the escape.
  const sniffCase cases[] = {
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"jpeg beats nothing earlier", "\xFF\xD8\xFF"s, "image/jpeg"},
      {"mp4 major brand at 8", ftypBox(24, "mp42", "isom"), "video/mp4"},
      {"mp4 brand at 16", ftypBox(24, "isom", "mp41"), "video/mp4"},
      {"mp4 brand at 20", ftypBox(28, "isom", "iso2mp41"), "video/mp4"},
      {"minor version at 12 never counts",
       "\x00\x00\x00\x18"
       "ftypisommp42isom"
       "\x00\x00\x00\x00"s,
       "application/octet-stream"},
      {"brand past the box size", ftypBox(16, "isom", "") + "mp41", "application/octet-stream"},
      {"box larger than the file",
       "\x00\x00\x01\x04"
       "ftypmp42\x00\x00\x00\x00mp41"s,
       "application/octet-stream"},
      {"box size not a multiple of 4",
       "\x00\x00\x00\x19"
       "ftypmp42\x00\x00\x00\x00mp41mp41mp41\x00"s,
       "application/octet-stream"},
      {"quicktime brand only", ftypBox(20, "qt  ", "qt  "), "application/octet-stream"},
      {"mp4 with a 256-byte first box", ftypBox(256, "mp42", "mp41"), "image/x-icon"},
      {"mp4 with a 512-byte first box", ftypBox(512, "mp42", "mp41"), "image/x-icon"},
      {"empty", ""s, "text/plain; charset=utf-8"},
      {"plain text", "hello\nworld\n"s, "text/plain; charset=utf-8"},
      {"binary", "\x01\x02\x03garbage"s, "application/octet-stream"},
      {"escape byte 1B is text", "\x1B[0m"s, "text/plain; charset=utf-8"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"gif87a", "GIF87a..."s, "image/gif"},
      {"gif89a", "GIF89a..."s, "image/gif"},
      {"html tag after white space, any case", " \t\n<hTmL>"s, "text/html; charset=utf-8"},
      {"html comment", "<!-- x -->"s, "text/html; charset=utf-8"},
      {"tag needs a blank or > after it", "<htmlx>"s, "text/plain; charset=utf-8"},
      {"<b followed by a blank", "<b bold"s, "text/html; charset=utf-8"},
      {"xml after white space", "  <?xml version"s, "text/xml; charset=utf-8"},
      {"utf-8 bom", "\xEF\xBB\xBFtext"s, "text/plain; charset=utf-8"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"pdf", "%PDF-1.7"s, "application/pdf"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"avi",
       "RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"eot", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"bmp", "BM\x00\x00"s, "image/bmp"},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"ttf", "\x00\x01\x00\x00\x00"s, "font/ttf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniff(c.bytes), c.type);
  }
}

TEST(ContentTypeTest, OnlyTheFirst512BytesCount) {
  // The control byte at index 512 is out of reach and the text stays text; at index 511 it is the
  // last byte that counts and makes the data binary.
  std::string text(512, 'a');
  EXPECT_EQ(sniff(text + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniff(std::string(511, 'a') + "\x01"), "application/octet-stream");
}

TEST(ContentTypeTest, SampleMediaMatchTheirManifest) {
  struct mediaCase {
    const char* file;
    const char* type;
  };
  // Only the bytes are passed on, so the name has no say: IMG_0042 has no extension and is still
  // found to be a JPEG.
  const mediaCase cases[] = {
      {"clip.mp4", "video/mp4"},    {"CLIP_MP42.MP4", "video/mp4"}, {"clip.mov", "application/octet-stream"},
      {"picture.png", "image/png"}, {"test.jpg", "image/jpeg"},     {"IMG_0042", "image/jpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string bytes = testing::readFileText(testing::mediaDir() + "/" + c.file);
    // Empty data counts as text/plain, so an empty read would otherwise look like a wrong
    // detection.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(sniff(bytes), c.type);
  }
}

}  // namespace
}  // namespace zarn
