#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "util/error.h"

namespace zarn {

// Flushes directories (fsync) so that threads that changed entries of one
// directory at about the same time share a flush: each call returns once a
// flush of the directory that began after the call was made has ended, and
// with that flush's outcome. A flush under way when a call comes may have
// missed the caller's change, so it does not count; the next one, which
// covers every caller that waited for it, does. Called from one thread, every
// call is a flush of its own. Safe to use from several threads at once.
class SharedDirSync {
 public:
  // Flushes a directory with `flush`, which fails as "sync DIR: reason".
  explicit SharedDirSync(std::function<Error(const std::string& dir)> flush) : flush_(std::move(flush)) {}
  SharedDirSync(const SharedDirSync&) = delete;
  SharedDirSync& operator=(const SharedDirSync&) = delete;

  // Makes the entries of dir, as they are now, durable: "sync DIR: reason".
  Error syncAfterChange(const std::string& dir);

 private:
  struct directory {
    std::uint64_t requested = 0;  // calls made so far
    std::uint64_t covered = 0;    // calls that a finished flush began after
    bool flushing = false;
    unsigned callers = 0;  // calls still waiting; the entry goes with the last
    Error latest;          // the outcome of the newest finished flush
  };

  std::function<Error(const std::string& dir)> flush_;
  std::mutex mutex_;
  std::condition_variable flushed_;
  std::unordered_map<std::string, directory> dirs_;
};

}  // namespace zarn
