/*
 * Turns the zarn-undo command line into a call of listRuns or undoRun, and the result into an exit
 * status. undoMain passes the arguments to parseUndoCommandLine, which fills undoFlags by way of
 * kUndoOptions, and goes on only with usable values and a journal. Runs and undo steps are
 * reported on standard output, usage and errors on standard error.
 */
#include "undo/program.h"

#include <array>
#include <vector>

#include "transfer/file_system_calls.h"
#include "undo/undo.h"
#include "util/output.h"
#include "util/strings.h"
#include "util/termination.h"

namespace zarn {

namespace {

// The order matters: parseUndoCommandLine chooses the field by an entry's index here, and its
// default case takes every index after 1.
constexpr std::array<optionEntry, 3> kUndoOptions{{
    {"journal", optionKind::text, "the journal file"},
    {"run", optionKind::text, "the run to undo (none: list the runs)"},
    {"dry-run", optionKind::boolean, "dry run"},
}};

}  // namespace

undoParseOutcome parseUndoCommandLine(std::span<const std::string_view> args) {
  undoParseOutcome outcome;
  const parseOutcome parsed =
      parseOptions(kUndoOptions, args, [&outcome](std::size_t index, const optionValue& value) {
        switch (index) {
          case 0:
            outcome.values.journal = std::string(std::get<std::string_view>(value));
            break;
          case 1:
            outcome.values.run = std::string(std::get<std::string_view>(value));
            break;
          default:
            outcome.values.dryRun = std::get<bool>(value);
            break;
        }
      });
  outcome.result = parsed.result;
  outcome.message = parsed.message;
  return outcome;
}

const std::string& undoUsageText() {
  static const std::string kUsage = usageOf("zarn-undo", kUndoOptions);
  return kUsage;
}

int undoMain(int argc, char** argv) {
  FdSink out(1, "/dev/stdout");
  FdSink errOut(2, "/dev/stderr");

  // Leaves out the program's name; with argc 0 there is none to skip and the range is empty.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const undoParseOutcome parsed = parseUndoCommandLine(args);
  switch (parsed.result) {
    case parseOutcome::kind::help:
      errOut.write(undoUsageText());
      return 0;
    case parseOutcome::kind::failure:
      errOut.write(strCat(parsed.message, "\n"));
      errOut.write(undoUsageText());
      return 2;
    case parseOutcome::kind::values:
      break;
  }
  const undoFlags& opts = parsed.values;
  if (opts.journal.empty()) {
    errOut.write("-journal flag is required\n");
    return 2;
  }

  installTerminationHandlers();
  // An empty -run lists the runs just as an absent one does, and -dry-run then has no effect.
  Error err = opts.run.empty() ? listRuns(opts.journal, out)
                               : undoRun(opts.journal, opts.run, opts.dryRun, out, FileSystemCalls::system());
  if (err) {
    errOut.write(strCat(err.message(), "\n"));
    return 1;
  }
  return 0;
}

}  // namespace zarn
