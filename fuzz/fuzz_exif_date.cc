// A date that parses formats back to the same wall clock and offset.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "media/capture_date.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = zarn::parseExifDate(input);
  if (!parsed) {
    if (parsed.error().message() != "unsupported format") {
      std::abort();
    }
    return 0;
  }
  const zarn::CivilTime c = parsed->wallClock();
  const int offset = parsed->offsetSeconds();
  // Offsets run up to +24:60, so the hours stop at 24 and the minutes take the rest.
  const int offsetMinutes = (offset < 0 ? -offset : offset) / 60;
  const int offsetHours = offsetMinutes / 60 > 24 ? 24 : offsetMinutes / 60;
  char text[96];
  if (offset == 0) {
    std::snprintf(text, sizeof text, "%04lld:%02d:%02d %02d:%02d:%02d.%09d", static_cast<long long>(c.year),
                  c.month, c.day, c.hour, c.minute, c.second, c.nanosecond);
  } else {
    std::snprintf(text, sizeof text, "%04lld:%02d:%02d %02d:%02d:%02d.%09d%c%02d:%02d",
                  static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second, c.nanosecond,
                  offset < 0 ? '-' : '+', offsetHours, offsetMinutes - offsetHours * 60);
  }
  auto again = zarn::parseExifDate(text);
  if (!again || again->unixSeconds() != parsed->unixSeconds() ||
      again->nanoseconds() != parsed->nanoseconds() || again->offsetSeconds() != offset) {
    std::abort();
  }
  // The year and month digits of the text are the wall clock's, whatever followed them.
  if (input.size() >= 7) {
    int year = (input[0] - '0') * 1000 + (input[1] - '0') * 100 + (input[2] - '0') * 10 + (input[3] - '0');
    int month = (input[5] - '0') * 10 + (input[6] - '0');
    if (c.year != year || c.month != month) {
      std::abort();
    }
  }
  return 0;
}
