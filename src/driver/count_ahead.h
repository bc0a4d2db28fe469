#pragma once

// The count ahead: a second walk of the source on a thread of its own, by the
// rules of the walk that feeds the run (sourceWalkCallback::counting), that
// only counts what it finds into the run's progress. The walk that feeds the
// run hands each file over as the loop takes it, so it is never more than a
// file or two ahead of the loop; the count gets through the tree long
// before, and a status line then shows the total, a percentage and the time
// left. It reads the tree a second time, so it runs only where a person
// watches the line.

#include <cstdint>
#include <string>
#include <thread>

#include "core/progress.h"

namespace zarn {

class countAhead {
 public:
  // Starts the count of the tree at source. One that cannot get through the
  // tree (a directory it cannot read), or whose thread cannot be started,
  // counts nothing to the end: the total then comes with the walk's end.
  countAhead(std::string source, std::int64_t mtime, bool companions, runProgress& progress);
  // Stops the count where it is, and waits for its thread.
  ~countAhead();
  countAhead(const countAhead&) = delete;
  countAhead& operator=(const countAhead&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace zarn
