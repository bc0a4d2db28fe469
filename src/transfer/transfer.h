#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/file_info.h"
#include "core/progress.h"
#include "core/queue.h"
#include "media/reader.h"
#include "transfer/atomic_file.h"
#include "transfer/executor.h"
#include "util/error.h"
#include "util/line_reader.h"
#include "util/output.h"

namespace zarn {

// Where a file goes whose tags give no capture date (ZARN_UNDATED).
struct undatedFiles {
  enum class rule {
    byModificationTime,  // filed like any other, by its modification time
    skip,                // reported as "skipping SRC, no capture date" and left in place
    ownTemplate,         // filed by `destination`, its date tokens printing the modification time
  };
  rule what = rule::byModificationTime;
  std::string destination;  // the template of ownTemplate
};

// The run options the transfer loop reads, passed by value.
struct transferConfig {
  std::string destination;  // the template exactly as given
  bool move = false;
  bool dryRun = false;
  bool interactive = false;
  undatedFiles undated{};
  bool verify = false;  // ZARN_VERIFY: read every copy back before it is named
};

// The standard streams the transfer loop and its executors use, and the
// counters it tells what became of each file (none: nobody counts).
struct transferStreams {
  Sink& out;
  Sink& err;
  LineReader& in;
  runProgress* progress = nullptr;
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
  // Names, places and acts on a file whose content is known; says what became of it.
  Error place(const sourceFile& file, const extraFileInfo& extra, fileOutcome& outcome);

  // The template a file is filed by: -destination, or ZARN_UNDATED's for a
  // file without a capture date.
  struct destinationTemplate {
    const std::string& text;
    bool namesFile;  // isFilenameTemplate
  };
  destinationTemplate templateFor(const extraFileInfo& extra) const;

  transferConfig cfg_;
  transferStreams streams_;
  NamingLadder ladder_;
  std::unique_ptr<executor> executor_;
  bool templateNamesFile_;
  bool undatedTemplateNamesFile_;
};

// Handles each file received on the queue completely before the next one, in
// walk order, reading up to reading.jobs files ahead (see ReadAhead). Returns
// none once the queue is closed, or the error that ends the run; a file
// received after the run was cancelled is not even opened.
Error transfer(Context& ctx, transferConfig cfg, const readerOptions& reading, SourceFileQueue& candidates,
               transferStreams streams, const FileSystemCalls& calls);

}  // namespace zarn
