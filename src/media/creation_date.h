#pragma once

// The capture date a file is filed by, from what its tags gave (reader.h's
// mediaFacts): all the transfer loop needs of dates, without the tags'
// JSON.

#include <optional>

#include "core/file_info.h"
#include "core/time_point.h"

namespace zarn {

// The capture date: the date the tags give (dateFromTags), else the file's
// modification time in the local zone. Never fails.
TimePoint getCreationDate(const std::optional<TimePoint>& taggedDate, const fileInfo& info);

}  // namespace zarn
