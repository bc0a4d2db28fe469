#pragma once

#include <sys/stat.h>

#include <any>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/time_point.h"

namespace zarn {

// A file as the walk examined it (lstat, links not followed).
struct walkInfo {
  std::string name;  // the last element of the path
  std::int64_t size = 0;
  unsigned mode = 0;   // st_mode: type and permission bits
  struct stat sys {};  // the platform's own record

  // The modification time in the local zone, to the nanosecond. Worked out on
  // demand: most entries a walk examines never need it.
  timePoint modTime() const {
    return timePoint::inLocalZone(sys.st_mtim.tv_sec, static_cast<int>(sys.st_mtim.tv_nsec));
  }

  bool isDir() const { return S_ISDIR(mode); }
  bool isRegular() const { return S_ISREG(mode); }
};

// Builds a walkInfo from an lstat result and the path's last element.
walkInfo makeWalkInfo(std::string name, const struct stat& st);

// One candidate handed from the walker to the transfer loop.
struct sourceFile {
  walkInfo info;
  std::string p;  // the path as the walk formed it
};

// The run options the transfer loop reads, passed by value.
struct transferConfig {
  std::string destination;  // the template exactly as given
  bool move = false;
  bool dryRun = false;
  bool interactive = false;
};

// The metadata of one file: tag name -> JSON value, as exiftool reports it.
// Always a JSON object. Numbers are numbers, never read as text.
using ExiftoolJSONResponse = nlohmann::json;

// The media-specific part of a file record.
struct extraFileInfo {
  std::string filePath;       // the source path
  std::string fileExtension;  // the source path's extension without its dot
  ExiftoolJSONResponse allTags = ExiftoolJSONResponse::object();
  struct stat sys {};  // the walk's platform data
};

// The file record that template expansion reads. sys is opaque: for media
// files it holds an extraFileInfo; anything else means "no media data".
struct fileInfo {
  std::string name;
  std::int64_t size = 0;
  unsigned mode = 0;
  timePoint modTime;
  std::any sys;

  bool isDir() const { return S_ISDIR(mode); }
  // The extraFileInfo inside sys, or nullptr.
  const extraFileInfo* extra() const { return std::any_cast<extraFileInfo>(&sys); }
};

}  // namespace zarn
