#pragma once

// What the transfer loop learns from a media file's metadata, and the reader
// that learns it through exiftool: one process per file, or long-running
// processes that take one file per command (ZARN_STAY_OPEN=1). Either way the
// answers and the failures are the same for every file.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/time_point.h"
#include "util/error.h"

namespace zarn {

// What a media file's tags tell.
struct mediaFacts {
  std::optional<TimePoint> taggedDate;  // the date the tags give (dateFromTags)
  std::string mimeType;                 // the MIMEType tag; empty when there is none
  // The id that pairs a Live Photo's still and video; empty when none. A
  // video's is its ContentIdentifier (QuickTime Keys); a still's is its
  // ContentIdentifier, else the MediaGroupUUID of its Apple maker notes,
  // where iPhones write it.
  std::string livePhotoId;
  // The date the tags give a primary when the file is its XMP sidecar (sidecarDateFromTags).
  std::optional<TimePoint> sidecarDate;
};

// How a run reads metadata: how many reads may run at once (ZARN_JOBS),
// whether through long-running exiftool processes (ZARN_STAY_OPEN), and
// whether a video's QuickTime dates are read as UTC (ZARN_QUICKTIME_UTC).
struct readerOptions {
  std::size_t jobs = 1;
  bool stayOpen = false;
  bool quickTimeUtc = false;
};

class MetadataReader {
 public:
  virtual ~MetadataReader() = default;
  // Reads the tags of the file at `path` (the path as the walk formed it) as
  // `exiftool -json PATH` reports them. Fails as loadMetadata does. Safe to
  // call from several threads at once.
  virtual Result<mediaFacts> read(const std::string& path) = 0;
};

// True for a failure that tells nothing about the file read: exiftool could
// not be found, started or talked to (a failed system call). False for what
// exiftool said about the file: an exit status, a signal, an answer that
// does not decode.
bool isReaderFailure(const Error& err);

// One process per file (loadMetadata), or with options.stayOpen long-running
// processes, at most options.jobs of them.
std::unique_ptr<MetadataReader> makeMetadataReader(const readerOptions& options);

}  // namespace zarn
