#include "util/shared_dir_sync.h"

namespace zarn {

// A caller waits until `covered` reaches its own number: a flush covers the
// calls made before it began. The newest finished flush also began after the
// caller's call, so its outcome is the caller's, even when an older flush
// that covered the caller failed.
Error SharedDirSync::syncAfterChange(const std::string& dir) {
  std::unique_lock lock(mutex_);
  directory& entry = dirs_[dir];  // a map's elements stay where they are
  const std::uint64_t ticket = ++entry.requested;
  ++entry.callers;
  while (entry.covered < ticket) {
    if (entry.flushing) {
      flushed_.wait(lock);
      continue;
    }
    entry.flushing = true;
    const std::uint64_t covers = entry.requested;
    lock.unlock();
    Error outcome = flush_(dir);
    lock.lock();
    entry.flushing = false;
    entry.covered = covers;
    entry.latest = std::move(outcome);
    flushed_.notify_all();
  }
  Error outcome = entry.latest;
  if (--entry.callers == 0) {
    dirs_.erase(dir);
  }
  return outcome;
}

}  // namespace zarn
