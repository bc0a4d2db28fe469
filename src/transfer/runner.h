#pragma once

// What the transfer loop hands on once it has named a file or a family is a
// landing: each member's open source and the name placement gave it. A runner
// acts on landings, and every placed file reaches the disk through one: one
// at a time, in flight (up to ZARN_JOBS at once, on threads kept for the
// run), as a dry run, or asking first. Which one is chosen once, when the run
// starts; the loop never asks.
//
// Every runner writes each file's lines in walk order: the lines of a file
// the loop passes over (pass()) and of a landing wait for every earlier
// file's. A landing's lines are built once all its members have landed or
// failed, in report order (a family's primary first); its members are acted
// on companions first and the primary last, so that a move stopped at any
// point leaves the primary in the source until its companions are archived.
// A move across file systems removes its sources only when its lines are
// about to be written. Should standard output lose a line, the run stops
// there: the landings after it that have landed meanwhile are taken back
// (undoLanding), as a serial run never reaches them. A landing that a
// termination signal stopped partway (errInterrupted) is taken back whole and
// gets no line; those before it keep theirs, those after it are taken back
// as after a lost line.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/progress.h"
#include "journal/run_journal.h"
#include "transfer/atomic_file.h"
#include "transfer/copy_move.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/fs.h"
#include "util/line_reader.h"
#include "util/output.h"
#include "util/task_thread.h"

namespace zarn {

// One file of a landing.
struct landingMember {
  std::string src;      // the path as the walk formed it
  Fd source;            // open since its content check
  FileIdentity opened;  // what it was at the open
  std::uint64_t size = 0;
  std::string dest;           // where placement put it
  bool alreadyThere = false;  // its identical content stands at dest: nothing to do
  // Its content's SHA-256, where placement or the look for duplicates read
  // it; the journal's record of the file carries it.
  std::optional<std::string> sha256;
  // Where it is already there: the file at dest as a look-up has just found
  // it (the journal's), so that its record need not look again; none: the
  // record looks.
  std::optional<recordedIdentity> destinationFound = std::nullopt;
  // The bytes its copy told the counters of as it went (runProgress::partCopied).
  std::uint64_t streamed = 0;

  openedSource view() const { return {source, src, opened}; }
};

// A file, or a family's members in report order (the primary first), each
// with its placement.
struct landing {
  std::vector<landingMember> members;
};

// The standard streams a run writes its lines to and reads its answers
// from, and the counters it tells what became of each file (none: nobody
// counts).
struct transferStreams {
  Sink& out;
  Sink& err;
  LineReader& in;
  runProgress* progress = nullptr;
};

// Which runner a run gets, and what its copies and moves do.
struct runnerChoice {
  bool move;
  bool dryRun;       // wins over interactive
  bool interactive;  // asks before each landing
  copyCheck check;   // ZARN_VERIFY: how every copy is checked before its name
  std::size_t jobs;  // ZARN_JOBS: landings in flight at once; 1 acts on each at once
  // ZARN_JOURNAL: where each landing's records go, flushed before its lines
  // (none: no journal).
  RunJournal* journal;
};

class runner {
 public:
  virtual ~runner();
  runner(const runner&) = delete;
  runner& operator=(const runner&) = delete;

  // Acts on a landing, now or on a thread of its own. Returns only the
  // failure that ends the run: a line lost on standard output (or a
  // question that could not be written).
  virtual Error land(landing arrived) = 0;

  // The line of a file with nothing to act on ("" for none), written after
  // every earlier file's, the file counted as `outcome`. Fails as land().
  Error pass(std::string line, fileOutcome outcome, std::uint64_t size);

  // Waits for the landings in flight that a placement of a member of
  // `suffix` at base may look at (mayExamine): their names are then
  // settled. A file on its own is placed at base + its extension. Fails as
  // land().
  Error settleNamesFor(std::string_view base, std::string_view suffix);

  // Waits for every landing in flight and writes every line still held.
  // Returns the failure of standard output, if a line was lost.
  Error finish();

 protected:
  runner(const runnerChoice& choice, transferStreams streams, NamingLadder& ladder);

  struct heldReport;

  // Acts on every member of a landing that is not already there (see the
  // top of this file); run on whichever thread the runner chooses. A member
  // not acted on has an error. The counters follow each copy as it goes.
  std::vector<Result<landedFile>> actOn(landing& arrived) const;
  // Acts on a landing here and now, and holds its report.
  Error actNow(landing arrived);

  // Queues a report behind the others and writes what has landed.
  Error hold(std::unique_ptr<heldReport> report);
  // A landing to be acted on as a report, its `done` still to be set; it may
  // write `bytes` at its destinations.
  std::unique_ptr<heldReport> acted(landing arrived, std::uint64_t bytes);
  // Lines of a landing nothing is done to: each member not already there
  // gets line(member), counted as `outcome`.
  std::unique_ptr<heldReport> unacted(const landing& arrived,
                                      const std::function<std::string(const landingMember&)>& line,
                                      fileOutcome outcome) const;
  // Writes the oldest report, waiting for its landing.
  Error writeOldest();
  // Writes the reports that have landed, oldest first, and waits for the
  // oldest while more than `held` remain.
  Error writeLanded(std::size_t held);

  const runnerChoice choice_;
  transferStreams streams_;
  NamingLadder& ladder_;
  // The reports not yet written, in walk order; actions_ of them are in
  // flight, and may write bytesInFlight_ bytes at their destinations.
  std::deque<std::unique_ptr<heldReport>> reports_;
  std::size_t actions_ = 0;
  std::uint64_t bytesInFlight_ = 0;
  // How many reports may wait behind a landing in flight before the loop
  // waits for it; 0: every report is written as soon as it is held.
  std::size_t mostHeld_ = 0;

 private:
  // The lines of an acted-on landing, once it has landed: a move across
  // file systems removes its sources first.
  void reportLanded(heldReport& report, std::vector<Result<landedFile>>& results);
  // Undoes what of a landing landed (undoLanding), member by member.
  void takeBack(const landing& landed, const std::vector<Result<landedFile>>& results);
  // The same once reportLanded has run: a member a move copied across file
  // systems has lost its source by then, and its copy stays.
  void takeBackReported(const landing& landed, const std::vector<Result<landedFile>>& results);
  void write(const heldReport& report);
  // The journal's records of a landing that has landed, as its lines say.
  std::vector<journalRecord> recordsOf(const landing& landed, const std::vector<Result<landedFile>>& results);

  // Whether a landing only finds its members already there, so that its
  // report may wait for the next ones' (alreadyThereHeld_).
  bool mayWaitForMore(const heldReport& report) const;
  // Records the reports held back in alreadyThereHeld_ in one append, then
  // writes their lines.
  Error writeAlreadyThere();

  // Once set, the run stops at the report that set it, and later ones are
  // taken back: standard output's failure (a lost line), the journal's, or
  // none, for a landing a termination signal stopped partway.
  std::optional<Error> stoppedBy_;
  std::int64_t families_ = 0;
  // With the journal, the reports of consecutive landings that only found
  // their files already there (a rerun's), and their records: one flush of
  // the journal for up to kAlreadyThereHeld of them, still before their
  // lines, instead of one each. Not in an interactive run, whose lines come
  // before each question.
  static constexpr std::size_t kAlreadyThereHeld = 1024;
  std::vector<std::unique_ptr<heldReport>> alreadyThereHeld_;
  std::vector<journalRecord> alreadyThereRecords_;
};

// The runner `choice` asks for, naming files through `ladder`.
std::unique_ptr<runner> makeRunner(const runnerChoice& choice, transferStreams streams, NamingLadder& ladder);

}  // namespace zarn
