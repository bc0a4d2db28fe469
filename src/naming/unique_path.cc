#include "naming/unique_path.h"

namespace zarn {

const Error errCollisionLimitReached = Error::sentinel("too many filename collisions");

// Placeholder until placement lands.
Result<placement> getUniquePath(const std::string& /*src*/, const std::string& dest) {
  return placement{dest, placementStatus::free};
}

Result<std::string> calculateChecksum(const std::string& /*path*/) {
  return std::unexpected(Error::make("checksums not built yet"));
}

}  // namespace zarn
