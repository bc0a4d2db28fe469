/*
 * Walks the source tree on a background thread to count its files into a borrowed runProgress,
 * which must outlive the countAhead object.
 */
#include "driver/count_ahead.h"

#include <system_error>
#include <utility>

#include "driver/walker.h"

namespace zarn {

namespace {

void count(std::stop_token stop, const std::string& source, std::int64_t mtime, bool companions,
           runProgress& progress) {
  static const Error kStopped = Error::sentinel("count stopped");
  const sourceWalkCallback counter = sourceWalkCallback::counting(mtime, progress, companions);
  const Error err = walkTree(source, [&](const std::string& p, const walkEntry* entry, const Error& failed) {
    return stop.stop_requested() ? kStopped : counter(p, entry, failed);
  });
  // Only a walk that ends without error closes the count, so a partial total is not taken for the
  // whole.
  if (err.ok()) {
    progress.countEnded();
  }
}

}  // namespace

countAhead::countAhead(std::string source, std::int64_t mtime, bool companions, runProgress& progress) {
  try {
    thread_ = std::jthread(count, std::move(source), mtime, companions, std::ref(progress));
  } catch (const std::system_error&) {
    // No thread: the total comes with the walk's end, as without a count.
  }
}

// The jthread member's destructor requests the stop that the walk's callback polls, then joins.
countAhead::~countAhead() = default;

}  // namespace zarn
