/*
 * Caches whether the affinity mask holds several CPUs; a failed query answers false.
 */
#include "util/spin.h"

#include <sched.h>

namespace zarn {

bool mayRunOnSeveralCpus() {
  static const bool several = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
  }();
  return several;
}

}  // namespace zarn
