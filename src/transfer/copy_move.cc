#include "transfer/copy_move.h"

namespace zarn {

// Placeholder until copy and move land.
Error copyFile(const std::string& /*src*/, const std::string& /*dst*/) {
  return Error::make("copy not built yet");
}

Error moveFile(const std::string& /*src*/, const std::string& /*dst*/) {
  return Error::make("move not built yet");
}

}  // namespace zarn
