#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

// The media types a run files beyond JPEG and MP4, by the MIMEType tag that
// exiftool reports: exact types (image/heic) and families (image/*, video/*).
// An empty list files nothing more.
class MediaTypeList {
 public:
  MediaTypeList() = default;

  // From the value of ZARN_TYPES (nullptr when unset): unset or empty gives the
  // empty list; otherwise a comma-separated list of types such as image/heic,
  // families image/* and video/*, or all (both families), any case, blanks
  // around an item ignored. Anything else fails with the one line to print,
  // naming the variable and the value.
  static std::expected<MediaTypeList, std::string> parse(const char* value);

  bool empty() const { return types_.empty() && families_.empty(); }
  // Whether mimeType (exiftool's MIMEType, any case) is listed or in a listed
  // family.
  bool matches(std::string_view mimeType) const;

 private:
  std::vector<std::string> types_;     // "image/heic", lower case
  std::vector<std::string> families_;  // "image/", lower case
};

// Whether a MIMEType (any case) is a video's ("video/…") or a still's
// ("image/…"): what follows the slash must not be empty.
bool isVideo(std::string_view mimeType);
bool isStill(std::string_view mimeType);

}  // namespace zarn
