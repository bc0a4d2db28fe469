#pragma once

namespace zarn {

// The whole program: parses the command line, runs the walk and transfer tasks
// and returns the exit status (0 done, 1 a run-ending error, 2 bad usage).
int runMain(int argc, char** argv);

}  // namespace zarn
