#include "media/capture_date.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn {

namespace {

// The fields of "YYYY:MM:DD H:MM:SS[.frac]", already checked for range.
struct exifFields {
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A left-to-right reader over the text; every step either consumes what it
// expects or reports false, and nothing ever goes back.
class cursor {
 public:
  explicit cursor(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }

  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Exactly `count` digits.
  bool digits(int count, int& out) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= text_.size() || !isDigit(text_[pos_])) {
        return false;
      }
      value = value * 10 + (text_[pos_++] - '0');
    }
    out = value;
    return true;
  }

  // One digit, and a second whenever one follows.
  bool oneOrTwoDigits(int& out) {
    if (!digits(1, out)) {
      return false;
    }
    if (pos_ < text_.size() && isDigit(text_[pos_])) {
      out = out * 10 + (text_[pos_++] - '0');
    }
    return true;
  }

  bool spaces() {
    if (!literal(' ')) {
      return false;
    }
    while (literal(' ')) {
    }
    return true;
  }

  // "." or "," and one or more digits; the first nine give the nanoseconds and
  // the rest are skipped without rounding. Absent is fine; a lone separator is not.
  bool optionalFraction(int& nanoseconds) {
    nanoseconds = 0;
    if (!literal('.') && !literal(',')) {
      return true;
    }
    int scale = 100000000;
    bool any = false;
    while (pos_ < text_.size() && isDigit(text_[pos_])) {
      nanoseconds += (text_[pos_++] - '0') * scale;
      scale /= 10;
      any = true;
    }
    return any;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads the plain sequence at the start of the cursor, leaving it after the fraction.
bool readPlain(cursor& in, exifFields& f) {
  int year = 0;
  if (!in.digits(4, year) || !in.literal(':') || !in.digits(2, f.month) || !in.literal(':') ||
      !in.digits(2, f.day) || !in.spaces() || !in.oneOrTwoDigits(f.hour) || !in.literal(':') ||
      !in.digits(2, f.minute) || !in.literal(':') || !in.digits(2, f.second) ||
      !in.optionalFraction(f.nanosecond)) {
    return false;
  }
  f.year = year;
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= daysInMonth(f.year, f.month) &&
         f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

TimePoint toTimePoint(const exifFields& f, int offsetSeconds) {
  return TimePoint::fromCivil(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanosecond,
                              offsetSeconds);
}

// The plain form, the whole text: the written wall clock in UTC.
std::optional<TimePoint> parsePlain(std::string_view text) {
  cursor in(text);
  exifFields f;
  if (!readPlain(in, f) || !in.atEnd()) {
    return std::nullopt;
  }
  return toTimePoint(f, 0);
}

// The zoned form, the whole text: the written wall clock at "±HH:MM".
std::optional<TimePoint> parseZoned(std::string_view text) {
  cursor in(text);
  exifFields f;
  if (!readPlain(in, f)) {
    return std::nullopt;
  }
  int sign = 1;
  if (in.literal('-')) {
    sign = -1;
  } else if (!in.literal('+')) {
    return std::nullopt;
  }
  int hours = 0;
  int minutes = 0;
  if (!in.digits(2, hours) || !in.literal(':') || !in.digits(2, minutes) || !in.atEnd() || hours > 24 ||
      minutes > 60) {
    return std::nullopt;
  }
  return toTimePoint(f, sign * (hours * 3600 + minutes * 60));
}

// The tag's text; nullptr when it is missing, empty or not text.
const std::string* textOf(const ExiftoolJSONResponse& tags, std::string_view name) {
  auto it = tags.find(name);
  if (it == tags.end()) {
    return nullptr;
  }
  const std::string* text = it->get_ptr<const std::string*>();
  return text != nullptr && !text->empty() ? text : nullptr;
}

// The first usable text of the given tags, read by `parse`.
template <class Parse>
std::optional<dateTag> firstUsable(const ExiftoolJSONResponse& tags,
                                   const std::array<std::string_view, 3>& names, Parse parse) {
  for (std::string_view name : names) {
    const std::string* text = textOf(tags, name);
    if (text == nullptr) {
      continue;
    }
    if (auto when = parse(*text)) {
      return dateTag{*when, name, parsePlain(*text).has_value()};
    }
  }
  return std::nullopt;
}

// "CreateDate" for "SubSecCreateDate", the name itself otherwise.
std::string_view withoutSubSeconds(std::string_view name) {
  constexpr std::string_view kSubSec = "SubSec";
  return name.starts_with(kSubSec) ? name.substr(kSubSec.size()) : name;
}

// The zoned form, else the plain form: how XMP writes its dates.
std::optional<TimePoint> parseZonedOrPlain(std::string_view text) {
  auto zoned = parseZoned(text);
  return zoned ? zoned : parsePlain(text);
}

// The first usable of the three sub-second tags (any form parseExifDate
// reads), then of DateTimeOriginal, CreateDate, ModifyDate read by parseOther.
template <class Parse>
std::optional<dateTag> findDateTag(const ExiftoolJSONResponse& allTags, Parse parseOther) {
  if (!allTags.is_object()) {
    return std::nullopt;
  }
  auto subSecond = firstUsable(allTags, {"SubSecDateTimeOriginal", "SubSecCreateDate", "SubSecModifyDate"},
                               [](std::string_view text) -> std::optional<TimePoint> {
                                 auto when = parseExifDate(text);
                                 return when ? std::optional<TimePoint>(*when) : std::nullopt;
                               });
  if (subSecond) {
    return subSecond;
  }
  return firstUsable(allTags, {"DateTimeOriginal", "CreateDate", "ModifyDate"}, parseOther);
}

}  // namespace

Result<TimePoint> parseExifDate(std::string_view val) {
  if (auto zoned = parseZoned(val)) {
    return *zoned;
  }
  if (auto plain = parsePlain(val)) {
    return *plain;
  }
  // A positive offset in another spelling, or followed by more text, still
  // leaves a usable wall clock in front of it.
  if (std::size_t plus = val.find('+'); plus != std::string_view::npos) {
    if (auto rescued = parsePlain(val.substr(0, plus))) {
      return *rescued;
    }
  }
  static const Error kUnsupported = Error::make("unsupported format");
  return std::unexpected(kUnsupported);
}

std::optional<dateTag> findDateTag(const ExiftoolJSONResponse& allTags) {
  return findDateTag(allTags, parsePlain);
}

std::optional<TimePoint> dateFromTags(const ExiftoolJSONResponse& allTags) {
  auto found = findDateTag(allTags);
  return found ? std::optional<TimePoint>(found->when) : std::nullopt;
}

std::optional<TimePoint> sidecarDateFromTags(const ExiftoolJSONResponse& allTags) {
  auto found = findDateTag(allTags, parseZonedOrPlain);
  return found ? std::optional<TimePoint>(found->when) : std::nullopt;
}

bool mayBeQuickTimeDate(const dateTag& found) {
  const std::string_view name = withoutSubSeconds(found.name);
  return found.plain && (name == "CreateDate" || name == "ModifyDate");
}

std::optional<TimePoint> quickTimeDate(const dateTag& found, const ExiftoolJSONResponse& allTags,
                                       const ExiftoolJSONResponse& groupedTags) {
  if (!mayBeQuickTimeDate(found) || !groupedTags.is_object()) {
    return std::nullopt;
  }
  const std::string_view name = withoutSubSeconds(found.name);
  const std::string* written = textOf(allTags, name);
  if (written == nullptr) {
    return std::nullopt;
  }
  bool inContainer = false;
  for (const auto& [key, value] : groupedTags.items()) {
    const std::size_t colon = key.find(':');
    const std::string* text = value.get_ptr<const std::string*>();
    if (colon == std::string::npos || std::string_view(key).substr(colon + 1) != name || text == nullptr ||
        *text != *written) {
      continue;
    }
    if (std::string_view(key).substr(0, colon) != "QuickTime") {
      return std::nullopt;
    }
    inContainer = true;
  }
  if (!inContainer) {
    return std::nullopt;
  }
  return TimePoint::inLocalZone(found.when.unixSeconds(), found.when.nanoseconds());
}

std::optional<TimePoint> zonedCreationDate(const ExiftoolJSONResponse& allTags) {
  if (!allTags.is_object()) {
    return std::nullopt;
  }
  const std::string* text = textOf(allTags, "CreationDate");
  return text != nullptr ? parseZoned(*text) : std::nullopt;
}

TimePoint getCreationDate(const std::optional<TimePoint>& taggedDate, const fileInfo& info) {
  return taggedDate ? *taggedDate : info.modTime();
}

}  // namespace zarn
