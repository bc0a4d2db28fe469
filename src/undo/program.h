#pragma once

#include <span>
#include <string>
#include <string_view>

#include "driver/cli.h"

namespace zarn {

// zarn-undo's options, one field each.
struct undoFlags {
  std::string journal;  // -journal: the journal file
  std::string run;      // -run: the run to undo; none lists the runs
  bool dryRun = false;  // -dry-run
};

struct undoParseOutcome {
  parseOutcome::kind result = parseOutcome::kind::values;
  undoFlags values;
  std::string message;
};

// Parses zarn-undo's arguments (those after the program's name) with zarn's
// option syntax (see parseOptions). Pure: prints nothing.
undoParseOutcome parseUndoCommandLine(std::span<const std::string_view> args);

// "Usage of zarn-undo:" and two lines per option.
const std::string& undoUsageText();

// The whole of zarn-undo: lists the journal's runs, or undoes one. Returns
// the exit status: 0 done, 1 an error ended it (its text the last line on
// standard error), 2 an unusable command line.
int undoMain(int argc, char** argv);

}  // namespace zarn
