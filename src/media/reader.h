#pragma once

// What the transfer loop learns from a media file's metadata, and the reader
// that learns it through exiftool: one process per file, or long-running
// processes that take one file per command (ZARN_STAY_OPEN=1). Either way the
// answers and the failures are the same for every file.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/file_info.h"
#include "core/time_point.h"
#include "util/error.h"

namespace zarn {

// What a media file's tags tell.
struct mediaFacts {
  std::optional<TimePoint> taggedDate;  // the date the tags give (dateFromTags)
  std::string mimeType;                 // the MIMEType tag; empty when there is none
};

// The capture date: the date the tags give, else the file's modification time
// in the local zone.
TimePoint captureDate(const std::optional<TimePoint>& taggedDate, const fileInfo& info);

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

// One process per file (loadMetadata), or with stayOpen long-running
// processes, at most `jobs` of them (see StayOpenReader).
std::unique_ptr<MetadataReader> makeMetadataReader(bool stayOpen, std::size_t jobs);

}  // namespace zarn
