#pragma once

#include <string_view>

#include "core/file_info.h"
#include "media/media_types.h"
#include "media/reader.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/fs.h"

namespace zarn {

// What a file's content adds to the walk's record: the type its first bytes
// show, whether it is filed and, for a file that is, what its tags tell.
struct extraFileInfo {
  Fd source;                     // the file the walk examined, open for reading
  FileIdentity opened;           // what the source was when it was opened
  std::string_view contentType;  // one of the content check's fixed texts
  bool filed = false;            // a JPEG or MP4, or of a further listed type
  mediaFacts facts;              // empty unless filed
};

// What reading a file's content takes: the metadata reader of the run, and
// the media types it files beyond JPEG and MP4 (ZARN_TYPES; empty: none).
struct contentReaders {
  MetadataReader& metadata;
  const MediaTypeList& moreTypes;
};

// Opens the file the walk examined, and only that file, reads its first bytes
// for its type and, for a JPEG or MP4, its tags. Any other file, when further
// types are listed, has its tags read too and is filed when their MIMEType is
// listed; what exiftool says about such a file (a status, a signal, an answer
// that does not decode, no MIMEType) only leaves it unfiled, while a failure
// to run exiftool at all (isReaderFailure) is the read's failure. The descriptor stays open
// in the result: the checksum and the copy read the file from there, never by
// its path again. A symbolic link found at the path now fails as "open PATH:
// too many levels of symbolic links"; any other file there (another inode, not
// a regular file) as "open PATH: no such file or directory", since the file
// the walk saw is no longer at that path. Other failures: the open or read
// failure ("open PATH: reason", "read PATH: reason") or the reader's, unchanged.
Result<extraFileInfo> readExtraFileInfo(const sourceFile& file, const contentReaders& readers);

}  // namespace zarn
