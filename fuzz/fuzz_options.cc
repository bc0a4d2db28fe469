// The option parser: any arguments give values, a help request or a failure
// with one of its messages; values written back as -name=value parse to the
// same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "driver/cli.h"

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Each prefix mirrors a message of the parser. A new or reworded message has to be added here, or
// inputs that trigger it abort.
bool isKnownFailure(std::string_view message) {
  return startsWith(message, "bad flag syntax: ") ||
         startsWith(message, "flag provided but not defined: -") ||
         startsWith(message, "invalid boolean value \"") ||
         startsWith(message, "flag needs an argument: -") || startsWith(message, "invalid value \"");
}

std::string boolText(bool value) {
  return value ? "true" : "false";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Arguments are separated by NUL bytes, as in a real argv.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  // The bound is inclusive so that empty pieces count: no input gives one empty argument, and "a"
  // followed by a NUL gives "a" and "". After the last piece start is size + 1, which ends the
  // loop.
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) {
      end = input.size();
    }
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  const zarn::parseOutcome outcome = zarn::parseCommandLine(args);
  if (outcome.result == zarn::parseOutcome::kind::failure) {
    if (!isKnownFailure(outcome.message)) {
      std::abort();
    }
    return 0;
  }
  // A help request carries no values to write back, so it ends the check.
  if (outcome.result != zarn::parseOutcome::kind::values) {
    return 0;
  }
  const zarn::flags& v = outcome.values;
  // The name=value form keeps each value inside its own argument, so an empty source or one that
  // begins with "-" cannot be taken for another flag.
  const std::vector<std::string> canonical = {
      "-source=" + v.source,
      "-destination=" + v.destination,
      "-mtime=" + std::to_string(v.mtime),
      "-move=" + boolText(v.move),
      "-dry-run=" + boolText(v.dryRun),
      "-interactive=" + boolText(v.interactive),
  };
  // These views point into the strings of canonical, which must therefore stay alive and unchanged
  // while they are parsed.
  const std::vector<std::string_view> again(canonical.begin(), canonical.end());
  const zarn::parseOutcome reparsed = zarn::parseCommandLine(again);
  const zarn::flags& w = reparsed.values;
  if (reparsed.result != zarn::parseOutcome::kind::values || w.source != v.source ||
      w.destination != v.destination || w.mtime != v.mtime || w.move != v.move || w.dryRun != v.dryRun ||
      w.interactive != v.interactive) {
    std::abort();
  }
  return 0;
}
