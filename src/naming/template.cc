#include "naming/template.h"

namespace zarn {

// Placeholder until destination templates land.
varResolver lookupToken(std::string_view /*token*/) { return nullptr; }

resolveResult resolve(const fileInfo& /*info*/, std::string_view pattern) {
  return {std::string(pattern), {}};
}

bool isFilenameTemplate(std::string_view /*templateText*/) { return false; }

}  // namespace zarn
