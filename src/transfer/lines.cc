/*
 * Builds each per-file message as a string and writes nothing itself: callers pick the stream, and
 * real, dry-run and question texts share one action word.
 */
#include "transfer/lines.h"

#include "util/strings.h"

namespace zarn {

std::string_view actionWord(bool move) {
  // Both literals last for the whole program, so the returned view stays valid.
  return move ? "move" : "copy";
}

std::string actionLine(bool move, std::string_view src, std::string_view dst) {
  return strCat(actionWord(move), " ", src, " -> ", dst, "\n");
}

std::string dryRunLine(bool move, std::string_view src, std::string_view dst) {
  // actionLine already ends the line, so no second newline is added here.
  return strCat("[dryrun] ", actionLine(move, src, dst));
}

std::string questionText(bool move, std::string_view src, std::string_view dst) {
  // askFirstRunner takes only y or yes, in any case, as consent; an empty answer declines.
  return strCat("do you want to ", actionWord(move), " ", src, " -> ", dst, "? [y/n]: ");
}

std::string declinedLine(std::string_view src) {
  return strCat("skipped ", src, "\n");
}

std::string alreadyThereLine(std::string_view src, std::string_view dst) {
  return strCat("skipping ", src, ", file ", dst, " already exists\n");
}

std::string overIndexLimitLine(std::string_view src) {
  return strCat("skipping ", src, ", over file index limit\n");
}

std::string noCaptureDateLine(std::string_view src) {
  return strCat("skipping ", src, ", no capture date\n");
}

std::string notSupportedLine(std::string_view src, std::string_view contentType) {
  return strCat(src, " not supported: ", contentType, "\n");
}

std::string failedLine(std::string_view src, std::string_view dst, const Error& reason) {
  // Also reports a move across file systems whose copy landed but whose source could not be
  // removed.
  return strCat("failed to transfer ", src, " -> ", dst, ": ", reason.message(), "\n");
}

}  // namespace zarn
