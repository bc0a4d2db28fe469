#pragma once

#include "core/context.h"
#include "core/queue.h"
#include "core/types.h"
#include "util/error.h"
#include "util/line_reader.h"
#include "util/output.h"

namespace zarn {

// The standard streams the transfer loop and its executors use.
struct transferStreams {
  Sink& out;
  Sink& err;
  LineReader& in;
};

// Handles each file received on the queue completely before the next one.
// Returns none once the queue is closed, or the error that ends the run.
Error transfer(Context& ctx, transferConfig cfg, sourceFileQueue& sourceFileCh, transferStreams streams);

}  // namespace zarn
