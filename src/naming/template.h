#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/time_point.h"
#include "util/error.h"

namespace zarn {

// What a template is expanded with: plain values the transfer loop works out
// once per file.
struct templateValues {
  std::string name;       // the file's base name: FP, FlP
  std::string extension;  // its extension without the dot (one leading "." is dropped): EP, EuP, ElP
  TimePoint captureTime;  // the capture date in the zone it carries: the date tokens
};

// Turns the values into the text of one token. Cannot fail.
using varResolver = std::string (*)(const templateValues& values);

// One row of the token table: the token as written after "%" and its resolver.
struct tokenEntry {
  std::string_view token;
  varResolver resolver;
};

// The 21 tokens in their documented order: 16 date tokens ending in R, then 5
// file tokens ending in P. Constant-initialised, so it is complete before any
// code runs and is only ever read.
inline constexpr std::size_t kTokenCount = 21;
extern const std::array<tokenEntry, kTokenCount> variableMap;

// Looks a token up in the fixed table of 21 (case-sensitive); nullptr if absent.
varResolver lookupToken(std::string_view token);

// The expansion and the first unknown token's error ("unknown token %{TOKEN}");
// the text comes back in full either way, unknown references left in place.
// A reference is "%" followed by the longest run of ASCII letters and digits.
struct resolveResult {
  std::string text;
  Error err;
};
resolveResult resolve(const templateValues& values, std::string_view pattern);

// Yes when the template's last component names the file itself: it holds a
// ".", two or more references, or exactly one reference that is %FP or %FlP.
bool isFilenameTemplate(std::string_view templateText);

}  // namespace zarn
