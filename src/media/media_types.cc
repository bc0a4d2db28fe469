/*
 * Listed types and prefixes are lowered as they are added and the queried type on each lookup, so
 * matching is plain byte comparison.
 */
#include "media/media_types.h"

#include <algorithm>

#include "util/strings.h"

namespace zarn {

void MediaTypeList::addType(std::string_view mimeType) {
  types_.push_back(asciiLower(mimeType));
}

void MediaTypeList::addFamily(std::string_view prefix) {
  families_.push_back(asciiLower(prefix));
}

bool MediaTypeList::matches(std::string_view mimeType) const {
  const std::string type = asciiLower(mimeType);
  return std::find(types_.begin(), types_.end(), type) != types_.end() ||
         std::any_of(families_.begin(), families_.end(), [&](const std::string& family) {
           // With "image/" listed, "image/heic" matches but a bare "image/" does not.
           return type.starts_with(family) && type.size() > family.size();
         });
}

namespace {

bool hasFamily(std::string_view mimeType, std::string_view family) {
  // Only mimeType is lowered, so family must be passed in lower case.
  return mimeType.size() > family.size() && asciiLower(mimeType.substr(0, family.size())) == family;
}

}  // namespace

bool isMediaType(std::string_view contentType) {
  // Case counts here: "IMAGE/JPEG" is refused, though isStill accepts it.
  return contentType == "image/jpeg" || contentType == "video/mp4";
}

bool isVideo(std::string_view mimeType) {
  return hasFamily(mimeType, "video/");
}

bool isStill(std::string_view mimeType) {
  return hasFamily(mimeType, "image/");
}

}  // namespace zarn
