/*
 * Pins down the command line's syntax and its exact error texts. Parsing goes from left to right
 * and ends in one of three outcomes: a failure with a message, a help request, or a set of values;
 * the first failure or help request met decides. The tests for whole command lines run tables
 * through the parser, while the integer and boolean parsers are also tested alone, because their
 * error texts become the tail of the parser's messages. Whether the required options were given is
 * a separate check made on the parsed values.
 */
#include "driver/cli.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "testutil.h"

namespace zarn {
namespace {

// The list starts with the first real argument, not with the program's name.
parseOutcome parse(std::vector<std::string_view> args) {
  return parseCommandLine(args);
}

// Brackets keep empty arguments visible in a failure's trace: -source followed by an empty text
// shows as [-source][].
std::string describe(const std::vector<std::string_view>& args) {
  std::string out;
  for (auto arg : args) {
    out.append("[").append(arg).append("]");
  }
  return out;
}

TEST(DriverCliTest, UsageTextByteForByte) {
  const std::string golden = testing::readFileText(std::string(ZARN_TEST_DATA_DIR) + "/usage.txt");
  // Stops here if the expected text came back empty, so that an empty usage text cannot pass by
  // matching it.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(usageText(), golden);
}

// One or two dashes introduce an option and messages show it with one; three dashes or an empty
// name are a syntax error. Names must match exactly, case included, so -H and -helpme are unknown
// options and not help requests. Values are quoted with escapes: a quote, a newline or a byte such
// as 0xff appears in the message as visible text.
TEST(DriverCliTest, Failures) {
  struct failureCase {
    std::vector<std::string_view> args;
    std::string message;
  };
  const failureCase cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-Source", "a"}, "flag provided but not defined: -Source"},
      {{"-H"}, "flag provided but not defined: -H"},
      {{"-helpme"}, "flag provided but not defined: -helpme"},
      {{"-dry_run"}, "flag provided but not defined: -dry_run"},
      {{"---source"}, "bad flag syntax: ---source"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-source"}, "flag needs an argument: -source"},
      {{"-source", "a", "-destination"}, "flag needs an argument: -destination"},
      {{"--mtime"}, "flag needs an argument: -mtime"},
      {{"-move=yes"}, R"(invalid boolean value "yes" for -move: parse error)"},
      {{"-dry-run="}, R"(invalid boolean value "" for -dry-run: parse error)"},
      {{"--interactive=tRUE"}, R"(invalid boolean value "tRUE" for -interactive: parse error)"},
      {{"-move=\"q\"\n"}, R"(invalid boolean value "\"q\"\n" for -move: parse error)"},
      {{"-mtime", "1.5"}, R"(invalid value "1.5" for flag -mtime: parse error)"},
      {{"-mtime="}, R"(invalid value "" for flag -mtime: parse error)"},
      {{"-mtime", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -mtime: value out of range)"},
      {{"-mtime=-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -mtime: value out of range)"},
      {{"-mtime", "\xff"}, R"(invalid value "\xff" for flag -mtime: parse error)"},
      // Parsing stops at the first failure; a later help request is never seen.
      {{"-x", "-y"}, "flag provided but not defined: -x"},
      {{"-mtime", "1.5", "-x"}, R"(invalid value "1.5" for flag -mtime: parse error)"},
      {{"-x", "-h"}, "flag provided but not defined: -x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    parseOutcome outcome = parse(c.args);
    EXPECT_EQ(outcome.result, parseOutcome::kind::failure);
    EXPECT_EQ(outcome.message, c.message);
  }
}

// A value attached to the help option is ignored, even an empty one. Help ends the parsing, so the
// unknown -x after -h is not reported; valid options before it do not prevent it.
TEST(DriverCliTest, HelpRequests) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"-h"},      {"-help"},    {"--h"},
      {"--help"},  {"-h=1"},     {"-help=x"},
      {"--help="}, {"-h", "-x"}, {"-source", "a", "-help"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(describe(args));
    parseOutcome outcome = parse(args);
    EXPECT_EQ(outcome.result, parseOutcome::kind::help);
    EXPECT_EQ(outcome.message, "");
  }
}

TEST(DriverCliTest, Values) {
  struct valueCase {
    std::vector<std::string_view> args;
    // Listed in the order source, destination, mtime, move, dry run, interactive. Empty braces
    // mean the defaults, which is also what an explicitly empty -source gives. Only the first
    // equals sign separates name and value, so -destination=a=b yields a=b.
    flags expected;
  };
  const valueCase cases[] = {
      {{}, {}},
      {{"-source", "/p", "-destination", "/d/%YR"}, {"/p", "/d/%YR", 0, false, false, false}},
      {{"-source=/photos"}, {"/photos", "", 0, false, false, false}},
      {{"--source=/photos"}, {"/photos", "", 0, false, false, false}},
      {{"--source", "/photos"}, {"/photos", "", 0, false, false, false}},
      {{"-destination=a=b"}, {"", "a=b", 0, false, false, false}},
      {{"-source="}, {}},
      {{"-source", ""}, {}},
      // A text or integer option takes the next argument whatever it looks like.
      {{"-source", "-move"}, {"-move", "", 0, false, false, false}},
      {{"-source", "--"}, {"--", "", 0, false, false, false}},
      {{"-mtime", "-7"}, {"", "", -7, false, false, false}},
      {{"-mtime=-7"}, {"", "", -7, false, false, false}},
      {{"-mtime", "0x10"}, {"", "", 16, false, false, false}},
      {{"-mtime", "010"}, {"", "", 8, false, false, false}},
      // A boolean never takes the next argument: "false" ends the options.
      {{"-move", "false", "-source", "x"}, {"", "", 0, true, false, false}},
      {{"-move", "-dry-run", "--interactive"}, {"", "", 0, true, true, true}},
      {{"-move=false"}, {}},
      {{"-move=T", "-dry-run=1", "-interactive=True"}, {"", "", 0, true, true, true}},
      {{"-move", "-move=0"}, {}},
      // The last occurrence wins.
      {{"-source", "a", "-source", "b", "-mtime", "3", "-mtime=4"}, {"b", "", 4, false, false, false}},
      // What ends the options: a non-option, a lone "-", "--"; the rest is ignored.
      {{"-source", "a", "b", "-x"}, {"a", "", 0, false, false, false}},
      {{"-source", "a", "-", "-x"}, {"a", "", 0, false, false, false}},
      {{"-source", "a", "--", "-x"}, {"a", "", 0, false, false, false}},
      {{"", "-x"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args));
    parseOutcome outcome = parse(c.args);
    // The values are compared only for a successful parse; otherwise the test stops and prints the
    // parser's message.
    ASSERT_EQ(outcome.result, parseOutcome::kind::values) << outcome.message;
    EXPECT_EQ(outcome.values.source, c.expected.source);
    EXPECT_EQ(outcome.values.destination, c.expected.destination);
    EXPECT_EQ(outcome.values.mtime, c.expected.mtime);
    EXPECT_EQ(outcome.values.move, c.expected.move);
    EXPECT_EQ(outcome.values.dryRun, c.expected.dryRun);
    EXPECT_EQ(outcome.values.interactive, c.expected.interactive);
  }
}

// The prefix picks the base: 0x, 0o or 0b in either case, and a bare leading 0 means octal, so 010
// is 8 and 08 is an error. A single underscore may stand between digits or right after the prefix,
// but not at the start, at the end or doubled.
TEST(DriverCliTest, Integers) {
  // The limits are not symmetric: 9223372036854775808 is out of range as it stands but valid with
  // a minus sign, where it is exactly kMin. The parser therefore has to take the sign into account
  // when it checks the range. 18446744073709551616 is 2 to the power of 64, which would wrap to 0
  // in unsigned 64-bit arithmetic and look like a valid number.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct intCase {
    std::string_view text;
    std::int64_t value;  // when error is empty
    // Empty means that the parse must succeed; otherwise this is the exact error and the value is
    // not looked at.
    std::string_view error;
  };
  const intCase cases[] = {
      {"0", 0, ""},
      {"7", 7, ""},
      {"+7", 7, ""},
      {"-7", -7, ""},
      {"-0", 0, ""},
      {"0x10", 16, ""},
      {"0XfF", 255, ""},
      {"-0x10", -16, ""},
      {"010", 8, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"0b101", 5, ""},
      {"0B1", 1, ""},
      {"1_000", 1000, ""},
      {"1_000_000", 1000000, ""},
      {"0x_1f", 31, ""},
      {"0b_1_0", 2, ""},
      {"0_7", 7, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"0x7fffffffffffffff", kMax, ""},
      {"-0x8000000000000000", kMin, ""},
      {"0777777777777777777777", kMax, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0x8000000000000000", 0, "value out of range"},
      {"18446744073709551616", 0, "value out of range"},
      {"99999999999999999999999", 0, "value out of range"},
      // The overflow is met before the bad digit.
      {"99999999999999999999z", 0, "value out of range"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"+", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"0o8", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0xg", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"-_1", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {"0x__1", 0, "parse error"},
      {"\xd9\xa3", 0, "parse error"},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseInt64(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, c.value);
    } else {
      ASSERT_FALSE(parsed.has_value()) << *parsed;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// Just six spellings exist for each value. Mixed case such as tRUE, surrounding spaces and other
// numbers are errors and do not count as false.
TEST(DriverCliTest, Booleans) {
  for (std::string_view text : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseBool(text), true);
  }
  for (std::string_view text : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseBool(text), false);
  }
  for (std::string_view text : {"", "yes", "no", "tRUE", " true", "2", "on"}) {
    SCOPED_TRACE(text);
    auto parsed = parseBool(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), "parse error");
  }
}

// The source is checked before the destination, so with both missing only the source is named. An
// option counts as missing when its text is empty, and an empty result means that nothing is
// missing.
TEST(DriverCliTest, RequiredOptionsInOrder) {
  flags none;
  EXPECT_EQ(missingRequiredOption(none), "-source flag is required");
  flags onlyDestination;
  onlyDestination.destination = "/d";
  EXPECT_EQ(missingRequiredOption(onlyDestination), "-source flag is required");
  flags onlySource;
  onlySource.source = "/s";
  EXPECT_EQ(missingRequiredOption(onlySource), "-destination flag is required");
  flags both = onlySource;
  both.destination = "/d";
  EXPECT_EQ(missingRequiredOption(both), "");
}

}  // namespace
}  // namespace zarn
