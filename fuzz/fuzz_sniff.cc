// The content check answers one of its table's types for any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "media/content_type.h"

// Each input goes through two checks, and either failure aborts, which the fuzzer records as a
// crash. Empty input is checked as well and must also get a type from the set.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once, on the first call, since a fuzzer calls this very often. The match is exact,
  // charset parameter included, so a type newly added to the detector must be added here too.
  static const std::set<std::string_view> kTypes = {
      "text/html; charset=utf-8",
      "text/xml; charset=utf-8",
      "application/pdf",
      "application/postscript",
      "text/plain; charset=utf-16be",
      "text/plain; charset=utf-16le",
      "text/plain; charset=utf-8",
      "image/x-icon",
      "image/bmp",
      "image/gif",
      "image/webp",
      "image/png",
      "image/jpeg",
      "audio/aiff",
      "audio/mpeg",
      "application/ogg",
      "audio/midi",
      "video/avi",
      "audio/wave",
      "video/mp4",
      "video/webm",
      "application/vnd.ms-fontobject",
      "font/ttf",
      "font/otf",
      "font/collection",
      "font/woff",
      "font/woff2",
      "application/x-gzip",
      "application/zip",
      "application/x-rar-compressed",
      "application/wasm",
      "application/octet-stream",
  };
  std::string_view type = zarn::detectContentType(std::span<const unsigned char>(data, size));
  if (!kTypes.contains(type)) {
    std::abort();
  }
  // Bytes past the first 512 never change the answer.
  if (size > zarn::kSniffLength &&
      zarn::detectContentType(std::span<const unsigned char>(data, zarn::kSniffLength)) != type) {
    std::abort();
  }
  return 0;
}
