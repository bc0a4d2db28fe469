#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/file_info.h"
#include "core/progress.h"
#include "core/queue.h"
#include "util/error.h"

namespace zarn {

// One entry as the walk examined it, without following a symbolic link. Cheap
// to make: the fileInfo is built only for an entry that is handed on.
class walkEntry {
 public:
  walkEntry(std::string_view name, const struct stat& st, std::span<const std::string> siblings = {})
      : name_(name), st_(st), siblings_(siblings) {}

  std::string_view name() const { return name_; }
  // Every name of the entry's directory in byte order, the entry's among
  // them; empty for the root.
  std::span<const std::string> siblings() const { return siblings_; }
  const struct stat& stat() const { return st_; }
  bool isDir() const { return S_ISDIR(st_.st_mode); }
  bool isRegular() const { return S_ISREG(st_.st_mode); }
  fileInfo info() const { return fileInfo{std::string(name_), st_}; }

 private:
  std::string_view name_;
  const struct stat& st_;
  std::span<const std::string> siblings_;
};

// The walk callback: the entry's path, the entry (nullptr when examining it
// failed) and the walk's failure for it (none when empty). An error it returns
// ends the walk; for a directory, none lets the walk go into it.
using walkFunc = std::function<Error(const std::string& p, const walkEntry* entry, const Error& err)>;

// Walks the tree at root depth first, each directory's names in ascending byte
// order; symbolic links are never followed. A directory is read whole (and its
// stream closed) before the callback sees it; when reading failed the callback
// gets "open DIR: reason" or "readdirent DIR: reason" and its entries are not
// visited. An entry that cannot be examined gets "lstat PATH: reason". The root
// path is passed on as given, the paths below it cleaned lexically. No
// recursion: only the sorted names of the directories on the current path are held.
Error walkTree(const std::string& root, const walkFunc& fn);

// The age window asked for by -mtime, in nanoseconds: days times 24 hours,
// held at the signed 64-bit range instead of overflowing.
std::int64_t ageWindow(std::int64_t mtimeDays);

// The modification time minus the present time in nanoseconds (negative for
// the past), clamped to the signed 64-bit range.
std::int64_t ageOf(const struct timespec& modified, const struct timespec& now);

// A positive window takes files at least that far from now (either way), a
// negative one files younger than its size or stamped in the future; a zero
// window takes everything.
bool insideAgeWindow(std::int64_t window, std::int64_t age);

// The walk callback of a run: passes over failures unchanged, takes regular
// files whose own name does not begin with "." and that lie inside the -mtime
// window, and offers each on the queue until the transfer task takes it (none)
// or the run is cancelled ("context canceled"). With companions, the names
// of a directory that may form a family (sameStemGroup) go as one group at the
// first of them, whatever -mtime says of each (the family's primary decides),
// and each later one as a grouped entry at its place; a group none of whose
// names -mtime takes is not handed on at all.
class sourceWalkCallback {
 public:
  // progress, when given, counts each file found (and each held back by -mtime).
  sourceWalkCallback(std::int64_t mtime, SourceFileQueue& candidates, runProgress* progress, bool companions)
      : sourceWalkCallback(mtime, &candidates, progress, companions) {}

  // By the same rules, hands nothing on: tells progress (fileCounted) of
  // each file the walk would find and whether -mtime takes it, for a count
  // ahead of the walk that feeds the run.
  static sourceWalkCallback counting(std::int64_t mtime, runProgress& progress, bool companions) {
    return sourceWalkCallback(mtime, nullptr, &progress, companions);
  }

  Error operator()(const std::string& p, const walkEntry* entry, const Error& err) const;

 private:
  sourceWalkCallback(std::int64_t mtime, SourceFileQueue* candidates, runProgress* progress, bool companions)
      : mtime_(mtime), candidates_(candidates), progress_(progress), companions_(companions) {}

  bool selects(const struct stat& st) const;
  // Tells progress (when counted) of a file found, and of what became of it
  // when the walk passes it over.
  void count(const struct stat& st, std::optional<fileOutcome> passedOver) const;
  // Offers a file on the queue; a counting walk only drops it.
  Error handOn(sourceFile file) const;
  // The group that begins at the entry, when it has names beyond the entry.
  std::vector<sourceFile> sameStemFiles(const std::string& p, const walkEntry& entry) const;

  std::int64_t mtime_;           // -mtime in days, as given on the command line
  SourceFileQueue* candidates_;  // none: a counting walk
  runProgress* progress_;
  bool companions_;
  // The paths of a group's later names, not visited yet, and whether the
  // group was handed on. Only the groups under way: a family's names.
  mutable std::map<std::string, bool, std::less<>> claimed_;
};

}  // namespace zarn
