#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zarn {

// The options of a run, one field each, in the order they are defined.
// Filled by the parser before the tasks start and only read afterwards.
struct flags {
  std::string source;        // -source: the source directory
  std::string destination;   // -destination: the destination template
  std::int64_t mtime = 0;    // -mtime: the age window in days (0: none)
  bool move = false;         // -move
  bool dryRun = false;       // -dry-run
  bool interactive = false;  // -interactive
};

// What parsing the command line came to.
struct parseOutcome {
  enum class kind { values, help, failure };
  kind result = kind::values;
  flags values;         // every option read (kind::values)
  std::string message;  // the parser's message without a line break (kind::failure)
};

// The option syntax zarn's programs share, over a table of options each
// program gives: "-" or "--", then the name; a text or integer value as the
// next argument or after "="; a boolean alone means true, or takes a value
// after "=" only.
enum class optionKind { text, integer, boolean };
struct optionEntry {
  std::string_view name;
  optionKind kind;
  std::string_view help;  // its line in the usage text
};
// A value given: the text as given, the integer or the boolean parsed.
using optionValue = std::variant<std::string_view, std::int64_t, bool>;

// Parses args against table, calling set with the option's index in table
// and its value for each option given, in order. Stops and fails as
// parseCommandLine does; the message is in the outcome, its values untouched.
parseOutcome parseOptions(std::span<const optionEntry> table, std::span<const std::string_view> args,
                          const std::function<void(std::size_t index, const optionValue& value)>& set);

// "Usage of PROGRAM:" and two lines per option of table, sorted by name.
std::string usageOf(std::string_view program, std::span<const optionEntry> table);

// Parses the arguments that follow the program's name. Parsing stops at the
// first argument that is not an option, after "--", at a help request
// (-h, -help, --h, --help) and at the first failure, whose message it returns.
// Pure: prints nothing.
parseOutcome parseCommandLine(std::span<const std::string_view> args);

// The usage text printed on standard error for a help request and after each
// parse failure: "Usage of zarn:" and two lines per option, each line ending
// in a line break.
const std::string& usageText();

// "-source flag is required" or "-destination flag is required" (checked in
// that order; an empty value counts as missing), or "" when both are given.
std::string missingRequiredOption(const flags& values);

// A signed 64-bit integer: optional sign, then base 10, or 16/8/2 after a
// "0x"/"0o"/"0b" prefix (either case), or 8 after a plain leading "0"; a single
// "_" may stand between digits or after a prefix. Fails with "parse error" or
// "value out of range".
std::expected<std::int64_t, std::string_view> parseInt64(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts "0", "f",
// "F", "FALSE", "false", "False". Anything else fails with "parse error".
std::expected<bool, std::string_view> parseBool(std::string_view text);

}  // namespace zarn
