#include "util/line_reader.h"

namespace zarn {

// Placeholder until the executors land.
std::string LineReader::readLine() { return {}; }

}  // namespace zarn
