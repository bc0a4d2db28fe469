/*
 * Turns argument strings into typed option values by walking them from left to right against a
 * table. kOptions ties each option of zarn to the flags member it fills, and kEntries is the same
 * table reduced to what the shared parser needs. parseOptions works on any such table and reports
 * each value by its index; parseCommandLine uses that index to get back to the member and store
 * the value. Integer text goes through parseInt64, which handles the sign and the signed range,
 * and parseUnsigned, which handles base, digits and underscores. Problems come back as return
 * values, and nothing is printed here.
 */
#include "driver/cli.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/quote.h"
#include "util/strings.h"

namespace zarn {

namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Where an option's value goes: a text, the integer or a boolean of flags.
using optionTarget = std::variant<std::string flags::*, std::int64_t flags::*, bool flags::*>;

struct optionDef {
  std::string_view name;
  optionTarget target;
  std::string_view help;
};

// In the order they are defined; the usage text sorts them by name.
constexpr std::array<optionDef, 6> kOptions{{
    {"source", &flags::source, "the source directory"},
    {"destination", &flags::destination, "the destination path"},
    {"mtime", &flags::mtime, "process files after or before days"},
    {"move", &flags::move, "move instead of copy"},
    {"dry-run", &flags::dryRun, "dry run"},
    {"interactive", &flags::interactive, "interactive transfer"},
}};

// The kind follows from the type of the member pointed to, so an entry in kOptions cannot declare
// a kind that disagrees with the field it fills.
constexpr optionKind kindOf(const optionTarget& target) {
  if (std::holds_alternative<std::string flags::*>(target)) {
    return optionKind::text;
  }
  if (std::holds_alternative<std::int64_t flags::*>(target)) {
    return optionKind::integer;
  }
  return optionKind::boolean;
}

// Must keep the order of kOptions: parseOptions reports an index into this table, and
// parseCommandLine uses it on kOptions.
constexpr std::array<optionEntry, kOptions.size()> kEntries = [] {
  std::array<optionEntry, kOptions.size()> entries{};
  for (std::size_t i = 0; i < kOptions.size(); ++i) {
    entries[i] = optionEntry{kOptions[i].name, kindOf(kOptions[i].target), kOptions[i].help};
  }
  return entries;
}();

// The result points into table itself, not to a copy, because parseOptions subtracts table.data()
// from it to get the index. With duplicate names the first entry wins.
const optionEntry* findOption(std::span<const optionEntry> table, std::string_view name) {
  for (const optionEntry& option : table) {
    if (option.name == name) {
      return &option;
    }
  }
  return nullptr;
}

// What the usage line shows after the name: " string", " int", or nothing for a boolean.
std::string_view valueWord(optionKind kind) {
  switch (kind) {
    case optionKind::text:
      return " string";
    case optionKind::integer:
      return " int";
    case optionKind::boolean:
      break;
  }
  return "";
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isDigitOf(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f');
}

// An underscore must stand between two digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    s.remove_prefix(1);
  }
  bool hex = false;
  // The prefix counts as a digit, which lets "0x_1f" pass. A plain leading zero needs no such
  // case, as it is a digit already: "0_7" passes too.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigitOf(s[i], hex)) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  // An underscore at the very end has no digit after it, so "1_" fails here, while "1__2" fails at
  // its second underscore.
  return saw != '_';
}

std::expected<std::uint64_t, std::string_view> parseUnsigned(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(kParseError);
  }
  std::string_view digits = text;
  unsigned base = 10;
  if (digits[0] == '0') {
    // A prefix needs at least one character after it. "0x" alone is therefore taken as octal, and
    // its 'x' is then refused as a digit, giving a parse error.
    const char prefix = digits.size() >= 3 ? lower(digits[1]) : '\0';
    if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
      base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : 16;
      digits.remove_prefix(2);
    } else {
      // "010" gives 8, and "08" is a parse error because 8 is not an octal digit. For "0" no
      // digits remain and n stays 0.
      base = 8;  // a plain leading zero
      digits.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : digits) {
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters up to 'z' map to 10..35 whatever the base; the comparison with base below turns
      // away those that don't belong, such as 'g' (16) in a hex number.
      digit = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return std::unexpected(kParseError);
    }
    if (digit >= base) {
      return std::unexpected(kParseError);
    }
    // Overflow returns at once, so a number too large is reported as out of range even if a bad
    // character or misplaced underscore follows.
    if (__builtin_mul_overflow(n, base, &n) || __builtin_add_overflow(n, digit, &n)) {
      return std::unexpected(kRangeError);
    }
  }
  // Checks the whole text rather than digits, since an underscore right after the prefix is
  // allowed only when the prefix can be seen.
  if (underscores && !underscoresOk(text)) {
    return std::unexpected(kParseError);
  }
  return n;
}

parseOutcome failure(std::string message) {
  parseOutcome outcome;
  outcome.result = parseOutcome::kind::failure;
  outcome.message = std::move(message);
  return outcome;
}

}  // namespace

std::expected<std::int64_t, std::string_view> parseInt64(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(kParseError);
  }
  std::string_view magnitude = text;
  bool negative = false;
  if (magnitude[0] == '+' || magnitude[0] == '-') {
    negative = magnitude[0] == '-';
    magnitude.remove_prefix(1);
  }
  // Only one sign is removed, so "+-5" fails on the '-' and a lone "-" fails as empty text, both
  // with a parse error.
  auto unsignedValue = parseUnsigned(magnitude);
  if (!unsignedValue) {
    return std::unexpected(unsignedValue.error());
  }
  // 2^63 is one more than the largest positive value but exactly the size of the most negative
  // one, hence >= for one sign and > for the other: "9223372036854775808" is out of range, and the
  // same digits after "-" are accepted.
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if ((!negative && *unsignedValue >= kCutoff) || (negative && *unsignedValue > kCutoff)) {
    return std::unexpected(kRangeError);
  }
  // Modular negation, so that 2^63 becomes the most negative value.
  return static_cast<std::int64_t>(negative ? std::uint64_t{0} - *unsignedValue : *unsignedValue);
}

std::expected<bool, std::string_view> parseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    return false;
  }
  return std::unexpected(kParseError);
}

std::string usageOf(std::string_view program, std::span<const optionEntry> table) {
  std::vector<const optionEntry*> sorted;
  for (const optionEntry& option : table) {
    sorted.push_back(&option);
  }
  // Sorts pointers, so the table keeps the order its indexes depend on.
  std::sort(sorted.begin(), sorted.end(),
            [](const optionEntry* a, const optionEntry* b) { return a->name < b->name; });
  std::string usage = strCat("Usage of ", program, ":\n");
  for (const optionEntry* option : sorted) {
    usage.append("  -").append(option->name).append(valueWord(option->kind));
    usage.append("\n    \t").append(option->help).append("\n");
  }
  return usage;
}

const std::string& usageText() {
  static const std::string kUsage = usageOf("zarn", kEntries);
  return kUsage;
}

std::string missingRequiredOption(const flags& values) {
  if (values.source.empty()) {
    return "-source flag is required";
  }
  if (values.destination.empty()) {
    return "-destination flag is required";
  }
  return "";
}

parseOutcome parseOptions(std::span<const optionEntry> table, std::span<const std::string_view> args,
                          const std::function<void(std::size_t index, const optionValue& value)>& set) {
  parseOutcome outcome;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string_view arg = args[next];
    // A lone "-" or an empty argument ends the options just as an ordinary word does, without a
    // failure.
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) {
        break;  // "--" ends the options
      }
    }
    std::string_view name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(strCat("bad flag syntax: ", arg));
    }
    ++next;

    std::optional<std::string_view> value;
    // Splits at the first '=' only, so "-source=a=b" gives the value "a=b". "-source=" gives an
    // empty value, which is not the same as none: the next argument is not consumed.
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const optionEntry* option = findOption(table, name);
    if (option == nullptr) {
      // Reached only when the table has no such name, so a table may define its own "help" or "h".
      if (name == "help" || name == "h") {
        outcome.result = parseOutcome::kind::help;
        return outcome;
      }
      return failure(strCat("flag provided but not defined: -", name));
    }
    const auto index = static_cast<std::size_t>(option - table.data());

    // A boolean never consumes the next argument: "-move false" sets true, and "false" then ends
    // the options.
    if (option->kind == optionKind::boolean) {
      bool given = true;
      if (value) {
        auto parsed = parseBool(*value);
        if (!parsed) {
          return failure(
              strCat("invalid boolean value ", quote(*value), " for -", name, ": ", parsed.error()));
        }
        given = *parsed;
      }
      set(index, given);
      continue;
    }

    if (!value) {
      if (next == args.size()) {
        return failure(strCat("flag needs an argument: -", name));
      }
      // Takes the next argument whatever it looks like, which lets "-mtime -7" work; likewise
      // "-source -move" makes "-move" the source.
      value = args[next++];
    }
    if (option->kind == optionKind::text) {
      set(index, *value);
      continue;
    }
    auto parsed = parseInt64(*value);
    if (!parsed) {
      return failure(strCat("invalid value ", quote(*value), " for flag -", name, ": ", parsed.error()));
    }
    set(index, *parsed);
  }
  return outcome;
}

parseOutcome parseCommandLine(std::span<const std::string_view> args) {
  flags values;
  // An option given twice overwrites its field, so the last one counts.
  parseOutcome outcome = parseOptions(kEntries, args, [&values](std::size_t index, const optionValue& value) {
    std::visit(
        [&](auto member) {
          using field = std::remove_reference_t<decltype(values.*member)>;
          if constexpr (std::is_same_v<field, std::string>) {
            // The value is a view of the argument's characters, so the text is copied for flags to
            // own it.
            values.*member = std::string(std::get<std::string_view>(value));
          } else {
            // The alternative held matches the field's type because kindOf derived the kind from
            // this same member; std::get would throw on a mismatch.
            values.*member = std::get<field>(value);
          }
        },
        kOptions[index].target);
  });
  // Runs for every result, so after a help request or a failure the values hold the options read
  // up to that point.
  outcome.values = std::move(values);
  return outcome;
}

}  // namespace zarn
