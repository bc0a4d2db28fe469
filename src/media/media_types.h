#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarn {

// The media types a run files beyond JPEG and MP4, by the MIMEType tag that
// exiftool reports: exact types (image/heic) and families (image/*, video/*).
// An empty list files nothing more. ZARN_TYPES is read into one in
// driver/environment.cc.
class MediaTypeList {
 public:
  MediaTypeList() = default;

  // Files mimeType (image/heic), in any case.
  void addType(std::string_view mimeType);
  // Files every type that begins with prefix ("image/" for image/*) and goes
  // on past it, in any case.
  void addFamily(std::string_view prefix);

  bool empty() const { return types_.empty() && families_.empty(); }
  // Whether mimeType (exiftool's MIMEType, any case) is listed or in a listed
  // family.
  bool matches(std::string_view mimeType) const;

 private:
  std::vector<std::string> types_;     // "image/heic", lower case
  std::vector<std::string> families_;  // "image/", lower case
};

// Whether a content type (what the content check gives) is one of the two
// that are always filed: "image/jpeg" and "video/mp4".
bool isMediaType(std::string_view contentType);

// Whether a MIMEType (any case) is a video's ("video/…") or a still's
// ("image/…"): what follows the slash must not be empty.
bool isVideo(std::string_view mimeType);
bool isStill(std::string_view mimeType);

}  // namespace zarn
