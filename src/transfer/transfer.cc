#include "transfer/transfer.h"

namespace zarn {

// Placeholder until the transfer loop lands: drains the queue.
Error transfer(Context& /*ctx*/, transferConfig /*cfg*/, sourceFileQueue& sourceFileCh,
               transferStreams /*streams*/) {
  while (sourceFileCh.receive()) {
  }
  return {};
}

}  // namespace zarn
