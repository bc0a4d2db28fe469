#pragma once

// Every line a run writes about one file, each built whole here and nowhere
// else: the transfer loop's and the runners' share these texts.

#include <string>
#include <string_view>

#include "util/error.h"

namespace zarn {

// "move" or "copy", as the lines of a run say it.
std::string_view actionWord(bool move);

// "ACTION SRC -> DST\n": the file is in place.
std::string actionLine(bool move, std::string_view src, std::string_view dst);

// "[dryrun] ACTION SRC -> DST\n".
std::string dryRunLine(bool move, std::string_view src, std::string_view dst);

// "do you want to ACTION SRC -> DST? [y/n]: ", with no line end.
std::string questionText(bool move, std::string_view src, std::string_view dst);

// "skipped SRC\n": a question answered no.
std::string declinedLine(std::string_view src);

// "skipping SRC, file DST already exists\n".
std::string alreadyThereLine(std::string_view src, std::string_view dst);

// "skipping SRC, over file index limit\n", named by the source, the file left behind.
std::string overIndexLimitLine(std::string_view src);

// "skipping SRC, no capture date\n" (ZARN_UNDATED=skip).
std::string noCaptureDateLine(std::string_view src);

// "SRC not supported: TYPE\n".
std::string notSupportedLine(std::string_view src, std::string_view contentType);

// "failed to transfer SRC -> DST: REASON\n", for standard error.
std::string failedLine(std::string_view src, std::string_view dst, const Error& reason);

}  // namespace zarn
