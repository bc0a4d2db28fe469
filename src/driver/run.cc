#include "driver/run.h"

namespace zarn {

// Placeholder until the run driver lands.
int runMain(int /*argc*/, char** /*argv*/) { return 0; }

}  // namespace zarn
