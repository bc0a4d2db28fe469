#include "media/metadata.h"

namespace zarn {

// Placeholder until the metadata reader lands.
Result<ExiftoolJSONResponse> loadMetadata(const std::string& /*path*/) {
  return std::unexpected(Error::make("metadata reader not built yet"));
}

Result<ExiftoolJSONResponse> decodeExiftoolOutput(std::string_view /*output*/) {
  return std::unexpected(Error::make("metadata reader not built yet"));
}

}  // namespace zarn
