/*
 * Converts between Unix seconds and calendar fields with integer arithmetic, asking the C library
 * only for the local offset. Both directions pass through a wall-clock count, the seconds since
 * 1970 shifted by the offset: fromCivil builds it and subtracts the offset, wallClock adds the
 * offset and takes it apart. An object holds just the instant and its offset, so the fields are
 * worked out anew at each call.
 */
#include "core/time_point.h"

#include <ctime>

namespace zarn {

namespace {
constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds down where C++ division rounds toward zero, so that second -1 falls on day -1 and not on
// day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool isLeapYear(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}
}  // namespace

std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  // H. Hinnant's days_from_civil.
  year -= month <= 2 ? 1 : 0;
  // Years start in March here, which puts the leap day last. 1970-01-01 becomes year 1969, era 4,
  // day 135080 of that era, and 4 * 146097 + 135080 - 719468 = 0.
  const std::int64_t era = floorDiv(year, 400);
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

int daysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeapYear(year)) {
    return 29;
  }
  // The month must be 1 to 12, since it indexes the table directly.
  return kDays[month - 1];
}

TimePoint TimePoint::fromUnix(std::int64_t unixSeconds, int nanoseconds, int offsetSeconds) {
  TimePoint t;
  t.unixSeconds_ = unixSeconds;
  t.nanoseconds_ = nanoseconds;
  t.offsetSeconds_ = offsetSeconds;
  return t;
}

TimePoint TimePoint::inLocalZone(std::int64_t unixSeconds, int nanoseconds) {
  std::time_t seconds = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  // Stays 0, which means UTC, if localtime_r fails.
  int offset = 0;
  if (::localtime_r(&seconds, &local) != nullptr) {
    offset = static_cast<int>(local.tm_gmtoff);
  }
  return fromUnix(unixSeconds, nanoseconds, offset);
}

TimePoint TimePoint::fromCivil(std::int64_t year, int month, int day, int hour, int minute, int second,
                               int nanosecond, int offsetSeconds) {
  const std::int64_t wall = daysFromCivil(year, month, day) * kSecondsPerDay + std::int64_t{hour} * 3600 +
                            std::int64_t{minute} * 60 + second;
  return fromUnix(wall - offsetSeconds, nanosecond, offsetSeconds);
}

CivilTime TimePoint::wallClock() const {
  const std::int64_t wall = unixSeconds_ + offsetSeconds_;
  const std::int64_t days = floorDiv(wall, kSecondsPerDay);
  // Not negative even before 1970, because the days were floored: instant 0 at offset -3600 gives
  // day -1 and second 82800, which is 23:00 on 1969-12-31.
  const std::int64_t secondOfDay = wall - days * kSecondsPerDay;

  // H. Hinnant's civil_from_days.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t dayOfEra = z - era * 146097;
  // Leap days are taken out before the division; otherwise the last day of an era, 146096, would
  // come out as year 400 instead of 399.
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

  CivilTime c{};
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = static_cast<int>(secondOfDay / 3600);
  c.minute = static_cast<int>(secondOfDay % 3600 / 60);
  c.second = static_cast<int>(secondOfDay % 60);
  c.nanosecond = nanoseconds_;
  c.yearDay = static_cast<int>(days - daysFromCivil(year, 1, 1) + 1);
  return c;
}

}  // namespace zarn
