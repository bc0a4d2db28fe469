#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/time_point.h"

namespace zarn {

// A file as the walk examined it (lstat: a symbolic link is not followed).
struct fileInfo {
  std::string name;         // the last element of the path
  struct stat platform {};  // the platform's own record: kind, size, permissions, times

  // The modification time in the local zone, to the nanosecond. Worked out on
  // demand: the transfer loop needs it only for a media file without a usable date tag.
  TimePoint modTime() const {
    return TimePoint::inLocalZone(platform.st_mtim.tv_sec, static_cast<int>(platform.st_mtim.tv_nsec));
  }

  std::uint64_t size() const { return sizeOf(platform); }

  // A stat record's size in bytes (none for a negative one).
  static std::uint64_t sizeOf(const struct stat& st) {
    return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
};

// One candidate handed from the walker to the transfer loop.
struct sourceFile {
  fileInfo info;
  std::string path;  // the path as the walk formed it

  // With ZARN_COMPANIONS=1, names of one directory that may form a family
  // travel as a group, handed on at its first name: that name carries the
  // group's other names (sameStem, in byte order), and each of those comes
  // again at its own place in the walk with `grouped` set and nothing to read.
  std::vector<sourceFile> sameStem{};
  bool grouped = false;
  bool selected = true;  // inside the -mtime window (a group carries the others too)
};

}  // namespace zarn
