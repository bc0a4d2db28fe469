#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/file_info.h"
#include "core/queue.h"
#include "media/reader.h"
#include "naming/template.h"
#include "naming/unique_path.h"
#include "reading/extra_file_info.h"
#include "transfer/atomic_file.h"
#include "transfer/copy_move.h"
#include "transfer/runner.h"
#include "util/error.h"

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
  // ZARN_JOURNAL: what the archive remembers, and where the run's records go
  // (none: no journal).
  RunJournal* journal = nullptr;
};

class RunJournal;
struct extraFileInfo;
struct familyGroup;
struct archivedBefore;
struct family;

// The transfer loop's state for a whole run: the options and what they decide
// once (the runner; whether the template's last component names the file),
// and the naming ladder, which learns each destination file system's ways
// through `calls`.
//
// For each file the loop resolves the destination, lets placement choose a
// name that overwrites no different file (or find the same content already
// there), creates and flushes the directory, and hands the file on to the
// runner as a landing (a family's members as one). Names are chosen one file
// at a time in walk order; with files in flight, a file whose placement would
// look at the name of one in flight waits for that one to land first, so
// every file gets the name a serial run gives it (see runner.h for the order
// of lines and what a lost line takes back).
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

  // A file the journal knows to be archived at `there`, unchanged since, as
  // the walk found it: reported as already there, neither opened nor read.
  Error handleArchived(const sourceFile& file, const archivedBefore& archived);

  // Handles one name of a group (ZARN_COMPANIONS) at its place in the walk:
  // the group's first name brings the whole group, read. A name that belongs
  // to no family is handled as handle() would; a family is handled whole at
  // its primary's place, as one landing; a companion has already gone with
  // its primary, or goes with it when it comes.
  // group is the whole group, read, at its first name; null at a later one.
  Error handleGrouped(const sourceFile& file, const std::shared_ptr<familyGroup>& group);

 private:
  // Names and places a file whose content is known, and hands it on to the
  // runner (its open source moves into the landing) or passes it over.
  Error place(const sourceFile& file, extraFileInfo& extra);

  // Returns err, the file counted as failed: the run ends at it, and it was
  // started, unlike the files after it, which are not reached.
  Error endsRun(const sourceFile& file, Error err);

  // The template a file is filed by: -destination, or ZARN_UNDATED's for a
  // file without a capture date.
  struct destinationTemplate {
    const std::string& text;
    bool namesFile;  // isFilenameTemplate
  };
  destinationTemplate templateFor(const extraFileInfo& extra) const;

  // Where a file goes by its template: the expansion, or the file's name
  // joined onto it when the template names a directory. Fails as resolve().
  static Result<std::string> targetOf(const templateValues& values, const destinationTemplate& destination,
                                      const std::string& name);

  // Hands on a file whose content already stands at `there`; `found`, where
  // a look-up has just checked what stands there, is that file.
  Error landAlreadyThere(const sourceFile& file, extraFileInfo& extra, const std::string& there,
                         const std::optional<recordedIdentity>& found);

  // Names and places a family: the primary's date and template give the
  // names, one index for all (getFamilyPaths), and hands it on as one landing.
  Error placeFamily(familyGroup& group, const family& members);

  // Where members go, each named by its walked file: where the journal holds
  // the plan of a move of theirs that stopped partway, at the names it
  // planned while every one is free or holds the member's content, else as
  // getFamilyPaths places them.
  Result<std::vector<placement>> placementsOf(std::span<const familyMember> named,
                                              std::span<const sourceFile* const> walked);

  // With the journal, where every member of a family placed at `placed` (in
  // `order`) already has its content in the archive: at its own name, or
  // anywhere else the journal holds it (RunJournal::duplicateOf); none when
  // any member has not, or without the journal. Each source's SHA-256 read
  // on the way is kept in `placed`, for its record.
  Result<std::optional<std::vector<placement>>> archivedElsewhere(const familyGroup& group,
                                                                  const std::vector<std::size_t>& order,
                                                                  std::vector<placement>& placed);

  // With the journal, the plan of a family move (planRecord), flushed before
  // its first member moves.
  Error recordPlan(const landing& arrived);

  // Passes over every member of order with its line (none: no line) and the outcome.
  Error passMembers(const familyGroup& group, const std::vector<std::size_t>& order,
                    std::string (*line)(std::string_view src), fileOutcome outcome);

  // What placement does with a killed run's placeholder at a name.
  static takeBackName takeBackFor(bool dryRun, const NamingLadder& ladder);

  transferConfig cfg_;
  runProgress* progress_;  // none: nobody counts
  NamingLadder ladder_;
  std::unique_ptr<runner> runner_;
  bool templateNamesFile_;
  bool undatedTemplateNamesFile_;
  takeBackName takeBack_;
  // The names of groups under way not yet reached by the walk: their group and place in it.
  std::unordered_map<std::string, std::pair<std::shared_ptr<familyGroup>, std::size_t>> pending_;
};

// Hands each file received on the queue to the loop in walk order, its
// lines written in walk order, reading up to cfg.jobs files ahead through `readers` (see
// ReadAhead), which outlive the call. Returns none once the queue is closed,
// or the error that ends the run; a file received after the run was
// cancelled is not even opened.
Error transfer(Context& ctx, transferConfig cfg, contentReaders readers, SourceFileQueue& candidates,
               transferStreams streams, const FileSystemCalls& calls);

}  // namespace zarn
