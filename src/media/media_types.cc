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
           return type.starts_with(family) && type.size() > family.size();
         });
}

}  // namespace zarn
