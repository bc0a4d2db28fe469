#pragma once

#include <string_view>

#include "core/time_point.h"
#include "core/types.h"
#include "util/error.h"

namespace zarn {

// Reads "YYYY:MM:DD H:MM:SS[.frac][±HH:MM]" (zoned, then plain, then the text
// before the first "+" in the plain form). Fails only as "unsupported format".
Result<timePoint> parseExifDate(std::string_view val);

// The capture date: the first usable of the three sub-second tags, then of
// DateTimeOriginal, CreateDate, ModifyDate (plain form, UTC); else the
// record's modification time. Never fails.
timePoint getCreationDate(const fileInfo& info);

}  // namespace zarn
