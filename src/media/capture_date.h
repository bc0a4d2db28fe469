#pragma once

#include <optional>
#include <string_view>

#include "core/file_info.h"
#include "core/time_point.h"
#include "media/exiftool_json.h"
#include "util/error.h"

namespace zarn {

// Reads "YYYY:MM:DD H:MM:SS[.frac][±HH:MM]" (zoned, then plain, then the text
// before the first "+" in the plain form). Fails only as "unsupported format".
Result<TimePoint> parseExifDate(std::string_view val);

// The date the tags give: the first usable of the three sub-second tags, then
// of DateTimeOriginal, CreateDate, ModifyDate (plain form, UTC) in allTags;
// nullopt when none is usable.
std::optional<TimePoint> dateFromTags(const ExiftoolJSONResponse& allTags);

// The capture date: the date the tags give (dateFromTags), else the file's
// modification time in the local zone. Never fails.
TimePoint getCreationDate(const std::optional<TimePoint>& taggedDate, const fileInfo& info);

}  // namespace zarn
