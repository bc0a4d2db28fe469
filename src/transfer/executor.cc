#include "transfer/executor.h"

namespace zarn {

// Placeholder until the executors land.
Error transferExecutor::execute(const std::string& /*src*/, const std::string& /*dst*/) {
  return Error::make("executors not built yet");
}

Error dryRunExecutor::execute(const std::string& /*src*/, const std::string& /*dst*/) {
  return Error::make("executors not built yet");
}

Error interactiveExecutor::execute(const std::string& /*src*/, const std::string& /*dst*/) {
  return Error::make("executors not built yet");
}

}  // namespace zarn
