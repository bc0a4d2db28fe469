#pragma once

#include <string_view>

#include "core/file_info.h"
#include "media/metadata.h"
#include "util/error.h"

namespace zarn {

// What a file's content adds to the walk's record: the type its first bytes
// show and, for a media file, the tags exiftool reports.
struct extraFileInfo {
  std::string_view contentType;  // one of the content check's fixed texts
  ExiftoolJSONResponse allTags;  // empty unless isMediaType(contentType)
};

// "image/jpeg" and "video/mp4", the two types that are filed.
bool isMediaType(std::string_view contentType);

// Reads the file's first bytes for its type and, for a media file only, its
// tags. Fails with the read failure ("open PATH: reason", "read PATH: reason")
// or with loadMetadata's failure, unchanged.
Result<extraFileInfo> readExtraFileInfo(const sourceFile& file);

}  // namespace zarn
