#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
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
#include "transfer/copy_move.h"
#include "transfer/executor.h"
#include "transfer/file_record.h"
#include "util/error.h"
#include "util/line_reader.h"
#include "util/output.h"
#include "util/task_thread.h"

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
  // ZARN_JOBS: how many files may be read ahead, and copied or moved at
  // once; a run that asks questions or only reports acts on one at a time.
  std::size_t jobs = 1;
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
//
// With cfg.jobs above 1 a file's copy or move runs on a thread of its
// own while the loop names the next files, up to jobs at once. Names are
// still chosen one file at a time in walk order, and a file whose placement
// would look at the name of a file in flight waits for that file to land
// first, so every file gets the name a serial run gives it. Each file's lines
// are written in walk order once it has landed (its bytes, its name and its
// directory flushed); should standard output fail, the files after the lost
// line that landed meanwhile are taken back, as a serial run never reaches
// them.
class transferLoop {
 public:
  transferLoop(transferConfig cfg, transferStreams streams, const FileSystemCalls& calls);
  // Waits for the files in flight and writes their lines (finish()).
  ~transferLoop();
  transferLoop(const transferLoop&) = delete;
  transferLoop& operator=(const transferLoop&) = delete;

  // Handles one file, its content already read (readExtraFileInfo); a failed
  // read ends the run with that failure unchanged. Returns only failures that
  // end the run, once every earlier file's lines are written; a file that is
  // not supported, is already in place or fails its action is reported and
  // passed over. Its lines may wait for earlier files in flight (finish()).
  Error handle(const sourceFile& file, Result<extraFileInfo> extra);

  // Waits for every file in flight and writes the lines still held. Returns
  // the failure of standard output, if a line was lost.
  Error finish();

  // Handles one name of a group (ZARN_COMPANIONS) at its place in the walk:
  // the group's first name brings the whole group, read. A name that belongs
  // to no family is handled as handle() would; a family is handled whole at
  // its primary's place; a companion has already gone with its primary, or
  // goes with it when it comes.
  Error handleGrouped(const examinedFile& item);

 private:
  struct fileReport;
  struct inFlightAction;

  // Names, places and acts on a file whose content is known, or hands its
  // action to a thread of its own, which then takes ownSource, the file's
  // own descriptor (null: always here and now); says in report what became
  // of it.
  Error place(const sourceFile& file, const extraFileInfo& extra, fileReport& report, Fd* ownSource);

  // Starts the copy or move of a file placed at dest on a thread of its own.
  Error startAction(const sourceFile& file, Fd source, const FileIdentity& opened, const std::string& dest,
                    fileReport& report);
  // Waits for files in flight while the destination's file system may lack
  // room for them and a file of `bytes` more.
  Error makeRoom(const std::string& destDir, std::uint64_t bytes);
  // Waits for the files in flight that a placement at target may look at.
  Error settleNamesFor(const std::string& target);
  // Writes the oldest report, once its file has landed; see finish().
  Error writeOldest();
  // Writes the reports whose files have landed, oldest first, and waits for
  // the oldest while more than `held` remain.
  Error writeLanded(std::size_t held);
  // Writes a report's lines, each stream's whole.
  void writeLines(const fileReport& report);
  // The lines of a file whose action has landed or failed.
  void reportLanding(fileReport& report, const Result<landedFile>& landed);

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
  std::size_t inFlight_;  // 1: every file is handled whole before the next
  // The reports not yet written, in walk order; actions_ of them are files in
  // flight, which may write bytesInFlight_ bytes at their destinations.
  std::deque<std::unique_ptr<fileReport>> reports_;
  std::size_t actions_ = 0;
  std::uint64_t bytesInFlight_ = 0;
  bool outputLost_ = false;
  // Last, so that it ends first; finish() has let every action end by then.
  WorkerThreads<std::packaged_task<Result<landedFile>()>> actionThreads_;
};

// Handles each file received on the queue completely before the next one, in
// walk order, reading up to cfg.jobs files ahead through `readers` (see
// ReadAhead), which outlive the call. Returns none once the queue is closed,
// or the error that ends the run; a file received after the run was
// cancelled is not even opened.
Error transfer(Context& ctx, transferConfig cfg, contentReaders readers, SourceFileQueue& candidates,
               transferStreams streams, const FileSystemCalls& calls);

}  // namespace zarn
