#pragma once

#include <string_view>

#include "core/file_info.h"
#include "media/reader.h"
#include "util/error.h"
#include "util/fd.h"

namespace zarn {

// What a file's content adds to the walk's record: the type its first bytes
// show and, for a media file, what its tags tell.
struct extraFileInfo {
  Fd source;                     // the file the walk examined, open for reading
  std::string_view contentType;  // one of the content check's fixed texts
  mediaFacts facts;              // empty unless isMediaType(contentType)
};

// "image/jpeg" and "video/mp4", the two types that are filed.
bool isMediaType(std::string_view contentType);

// Opens the file the walk examined, and only that file, reads its first bytes
// for its type and, for a media file only, its tags through `reader`. The descriptor stays open
// in the result: the checksum and the copy read the file from there, never by
// its path again. A symbolic link found at the path now fails as "open PATH:
// too many levels of symbolic links"; any other file there (another inode, not
// a regular file) as "open PATH: no such file or directory", since the file
// the walk saw is no longer at that path. Other failures: the open or read
// failure ("open PATH: reason", "read PATH: reason") or the reader's, unchanged.
Result<extraFileInfo> readExtraFileInfo(const sourceFile& file, MetadataReader& reader);

}  // namespace zarn
