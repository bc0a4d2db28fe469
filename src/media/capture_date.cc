#include "media/capture_date.h"

namespace zarn {

// Placeholder until the capture-date reader lands.
Result<timePoint> parseExifDate(std::string_view /*val*/) {
  return std::unexpected(Error::make("unsupported format"));
}

timePoint getCreationDate(const fileInfo& info) { return info.modTime; }

}  // namespace zarn
