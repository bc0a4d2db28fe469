/*
 * Checks how the command line of zarn-undo is turned into flags, a failure or a request for help,
 * and that its usage text is exact. A table of argument lists runs through parseUndoCommandLine,
 * and each outcome is compared by kind, message and, where parsing succeeded, values.
 */
#include "undo/program.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(UndoProgramTest, ParsesItsOptionsWithZarnsSyntax) {
  using kind = parseOutcome::kind;
  // An option that needs a value takes the next argument whatever it looks like, so "-journal
  // -run" names a journal "-run". A boolean takes one only after "=": in "-dry-run false" the flag
  // is true and "false" ends the options, as "extra" does before "-run R".
  const struct {
    std::vector<std::string_view> args;
    kind result;
    undoFlags values;
    std::string message;
  } cases[] = {
      {{}, kind::values, {}, ""},
      {{"-journal", "j"}, kind::values, {"j", "", false}, ""},
      {{"--journal=j", "-run", "R", "-dry-run"}, kind::values, {"j", "R", true}, ""},
      {{"-journal", "-run", "-run=x"}, kind::values, {"-run", "x", false}, ""},
      {{"-dry-run=false", "-journal=", "-dry-run", "extra", "-run", "R"}, kind::values, {"", "", true}, ""},
      {{"-dry-run", "false"}, kind::values, {"", "", true}, ""},
      {{"-journal"}, kind::failure, {}, "flag needs an argument: -journal"},
      {{"-dry-run=maybe"}, kind::failure, {}, "invalid boolean value \"maybe\" for -dry-run: parse error"},
      {{"-source", "s"}, kind::failure, {}, "flag provided but not defined: -source"},
      {{"---run"}, kind::failure, {}, "bad flag syntax: ---run"},
      {{"-run", "R", "--help"}, kind::help, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const undoParseOutcome parsed = parseUndoCommandLine(c.args);
    EXPECT_EQ(parsed.result, c.result);
    EXPECT_EQ(parsed.message, c.message);
    // Flags are compared only on success.
    if (c.result == kind::values) {
      EXPECT_EQ(parsed.values.journal, c.values.journal);
      EXPECT_EQ(parsed.values.run, c.values.run);
      EXPECT_EQ(parsed.values.dryRun, c.values.dryRun);
    }
  }
}

TEST(UndoProgramTest, TheUsageTextListsItsOptionsByName) {
  EXPECT_EQ(undoUsageText(),
            "Usage of zarn-undo:\n"
            "  -dry-run\n    \tdry run\n"
            "  -journal string\n    \tthe journal file\n"
            "  -run string\n    \tthe run to undo (none: list the runs)\n");
}

}  // namespace
}  // namespace zarn
