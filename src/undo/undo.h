#pragma once

#include <string>

#include "transfer/file_system_calls.h"
#include "util/error.h"
#include "util/output.h"

namespace zarn {

// Writes one line per run of the journal to out, in the order the runs
// started (the newest last): "ID TIME copy SOURCE -> TEMPLATE: ACCOUNT", with
// "move" for a moving run, "[dryrun] " before a dry run's word, and ACCOUNT
// the closing account ("transferred 3, alreadyThere 1, failed 0", after
// "interrupted, " when the run was) or "did not finish". Fails as "open
// JOURNAL: reason" or "read JOURNAL: reason", or with the failure to write.
Error listRuns(const std::string& journal, Sink& out);

// Undoes the copies and moves of one run, newest first (a family's members
// together, its primary first), then removes the directories the run created
// that are left empty, deepest first. A copy is removed and a moved file put
// back at its source only while it is still the file the run placed (and,
// when its record has one, of the same SHA-256); else it is kept and
// reported. Each step is recorded in the journal, flushed before the step
// acts, so that an undo stopped at any point does the rest when run again and
// nothing twice. With dryRun, only says what it would do and writes nothing.
// Lines on out: "remove DST", "move DST -> SRC", "kept DST: REASON", each
// after "[dryrun] " in a dry run (but for the kept ones), or "nothing left to
// undo for run ID". Fails as "no run ID in JOURNAL", with the journal's
// "open/read/write/sync JOURNAL: reason", or with the failure of a step
// ("remove DST: reason", "failed to undo DST: reason").
Error undoRun(const std::string& journal, const std::string& run, bool dryRun, Sink& out,
              const FileSystemCalls& calls);

}  // namespace zarn
