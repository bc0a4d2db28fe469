#pragma once

#include <string>
#include <string_view>

#include "core/types.h"
#include "util/error.h"

namespace zarn {

// Turns a file record into the text of one token. Cannot fail.
using varResolver = std::string (*)(const fileInfo& info);

// Looks a token up in the fixed table of 21 (case-sensitive); nullptr if absent.
varResolver lookupToken(std::string_view token);

// The expansion and the first unknown token's error ("unknown token %{TOKEN}");
// the text comes back in full either way, unknown references left in place.
struct resolveResult {
  std::string text;
  Error err;
};
resolveResult resolve(const fileInfo& info, std::string_view pattern);

// Yes when the template's last component names the file itself.
bool isFilenameTemplate(std::string_view templateText);

}  // namespace zarn
