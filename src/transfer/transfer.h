#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
struct examinedFile;
struct familyGroup;
struct family;
struct placement;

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

  // Handles one name of a group (ZARN_COMPANIONS) at its place in the walk:
  // the group's first name brings the whole group, read. A name that belongs
  // to no family is handled as handle() would; a family is handled whole at
  // its primary's place; a companion has already gone with its primary, or
  // goes with it when it comes.
  Error handleGrouped(const examinedFile& item);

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

  // Names, places and acts on a family: the primary's date and template give
  // the names, one index for all (getFamilyPaths).
  // Each member's outcome goes into outcomes, in report order.
  Error placeFamily(const familyGroup& group, const family& members, std::vector<fileOutcome>& outcomes);

  // The family's action, once its placements are known; members and placed
  // in report order, the primary first. Returns what became of each.
  std::vector<fileOutcome> actOnFamily(const familyGroup& group, const std::vector<std::size_t>& members,
                                       const std::vector<placement>& placed);

  transferConfig cfg_;
  transferStreams streams_;
  NamingLadder ladder_;
  std::unique_ptr<executor> executor_;
  bool templateNamesFile_;
  bool undatedTemplateNamesFile_;
  // The names of groups under way not yet reached by the walk: their group and place in it.
  std::unordered_map<std::string, std::pair<std::shared_ptr<familyGroup>, std::size_t>> pending_;
};

// Handles each file received on the queue completely before the next one, in
// walk order, reading up to reading.jobs files ahead (see ReadAhead). Returns
// none once the queue is closed, or the error that ends the run; a file
// received after the run was cancelled is not even opened.
Error transfer(Context& ctx, transferConfig cfg, const readerOptions& reading, SourceFileQueue& candidates,
               transferStreams streams, const FileSystemCalls& calls);

}  // namespace zarn
