#pragma once

// Dates that a sidecar gives the photo it was written for, read from the
// sidecar's own text where exiftool has no tag for them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarn {

// photoTakenTime.timestamp of a Takeout JSON text (seconds since the epoch,
// a string or a number); nullopt when there is none.
std::optional<std::int64_t> takeoutTimestamp(std::string_view jsonText);

}  // namespace zarn
