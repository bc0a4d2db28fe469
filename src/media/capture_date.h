#pragma once

#include <optional>
#include <string_view>

#include "core/file_info.h"
#include "core/time_point.h"
#include "media/creation_date.h"
#include "media/exiftool_json.h"
#include "util/error.h"

namespace zarn {

// Reads "YYYY:MM:DD H:MM:SS[.frac][±HH:MM]" (zoned, then plain, then the text
// before the first "+" in the plain form). Fails only as "unsupported format".
Result<TimePoint> parseExifDate(std::string_view val);

// The tag that gives a file its date, and what it gives.
struct dateTag {
  TimePoint when;
  std::string_view name;  // "SubSecDateTimeOriginal" … "ModifyDate"
  bool plain = true;      // written without a zone: the wall clock, read as UTC
};

// The first usable of the three sub-second tags, then of DateTimeOriginal,
// CreateDate, ModifyDate (plain form, UTC) in allTags; nullopt when none is usable.
std::optional<dateTag> findDateTag(const ExiftoolJSONResponse& allTags);

// The date the tags give (findDateTag's); nullopt when none is usable.
std::optional<TimePoint> dateFromTags(const ExiftoolJSONResponse& allTags);

// The date the tags of a primary's XMP sidecar give it: as dateFromTags, but
// DateTimeOriginal, CreateDate and ModifyDate may also carry a zone
// ("YYYY:MM:DD HH:MM:SS[.frac]±HH:MM", as exiftool prints XMP dates), whose
// wall clock counts as written; nullopt when none is usable.
std::optional<TimePoint> sidecarDateFromTags(const ExiftoolJSONResponse& allTags);

// A video's dates as its container means them (ZARN_QUICKTIME_UTC): the plain
// CreateDate and ModifyDate of the QuickTime container, and their sub-second
// forms, are instants in UTC, while the same names from an XMP packet hold
// local time. quickTimeDate is the date `found` gives when it is such an
// instant, shown in the local zone; nullopt when it is not. groupedTags is
// exiftool's answer to `-G0 -a -CreateDate -ModifyDate`: each tag under its
// family, "QuickTime:CreateDate", "XMP:CreateDate"; allTags the plain answer
// that `found` came from. A name whose value is also written outside the
// container counts as written there.
std::optional<TimePoint> quickTimeDate(const dateTag& found, const ExiftoolJSONResponse& allTags,
                                       const ExiftoolJSONResponse& groupedTags);

// Whether findDateTag's tag may be a QuickTime date that quickTimeDate reads
// differently: a plain CreateDate or ModifyDate, or a sub-second form of one.
bool mayBeQuickTimeDate(const dateTag& found);

// Apple's CreationDate when it is written with its zone, as written; nullopt
// otherwise. For a video it comes before every other date tag.
std::optional<TimePoint> zonedCreationDate(const ExiftoolJSONResponse& allTags);

}  // namespace zarn
