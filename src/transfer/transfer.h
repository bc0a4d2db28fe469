#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/file_info.h"
#include "core/queue.h"
#include "media/media_types.h"
#include "transfer/atomic_file.h"
#include "transfer/executor.h"
#include "util/error.h"
#include "util/line_reader.h"
#include "util/output.h"

namespace zarn {

// The run options the transfer loop reads, passed by value.
struct transferConfig {
  std::string destination;  // the template exactly as given
  bool move = false;
  bool dryRun = false;
  bool interactive = false;
  std::size_t jobs = 1;       // how many files may be read ahead at once (ZARN_JOBS)
  bool stayOpen = false;      // long-running exiftool processes (ZARN_STAY_OPEN)
  MediaTypeList moreTypes{};  // media types filed beyond JPEG and MP4 (ZARN_TYPES)
};

// The standard streams the transfer loop and its executors use.
struct transferStreams {
  Sink& out;
  Sink& err;
  LineReader& in;
};

struct extraFileInfo;

// The transfer loop's state for a whole run: the options and what they decide
// once (the executor; whether the template's last component names the file),
// and the naming ladder, which learns each destination file system's ways
// through `calls`.
class transferLoop {
 public:
  transferLoop(transferConfig cfg, transferStreams streams, const FileSystemCalls& calls);

  // Handles one file completely, its content already read (readExtraFileInfo);
  // a failed read ends the run with that failure unchanged. Returns only
  // failures that end the run; a file that is not supported, is already in
  // place or fails its action is reported and passed over.
  Error handle(const sourceFile& file, const Result<extraFileInfo>& extra);

 private:
  // Names, places and acts on a file whose content is known.
  Error place(const sourceFile& file, const extraFileInfo& extra);

  transferConfig cfg_;
  transferStreams streams_;
  NamingLadder ladder_;
  std::unique_ptr<executor> executor_;
  bool templateNamesFile_;
};

// Handles each file received on the queue completely before the next one, in
// walk order, reading up to cfg.jobs files ahead (see ReadAhead). Returns none
// once the queue is closed, or the error that ends the run; a file received
// after the run was cancelled is not even opened.
Error transfer(Context& ctx, transferConfig cfg, SourceFileQueue& candidates, transferStreams streams,
               const FileSystemCalls& calls);

}  // namespace zarn
