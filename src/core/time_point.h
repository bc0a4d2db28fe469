#pragma once

#include <cstdint>

namespace zarn {

// The wall-clock fields of a time point in its own zone.
struct CivilTime {
  std::int64_t year;
  int month;       // 1..12
  int day;         // 1..31
  int hour;        // 0..23
  int minute;      // 0..59
  int second;      // 0..59
  int nanosecond;  // 0..999999999
  int yearDay;     // 1..366
};

// An instant to the nanosecond together with the fixed UTC offset of the zone
// in which it was read. Formatting prints the wall clock at that offset.
class TimePoint {
 public:
  TimePoint() = default;

  // The instant unixSeconds + nanoseconds, seen at a fixed offset east of UTC.
  static TimePoint fromUnix(std::int64_t unixSeconds, int nanoseconds, int offsetSeconds);
  // The instant seen in the local zone (TZ respected), with the offset in force then.
  static TimePoint inLocalZone(std::int64_t unixSeconds, int nanoseconds);
  // The given wall clock at a fixed offset. Fields must already be valid.
  static TimePoint fromCivil(std::int64_t year, int month, int day, int hour, int minute, int second,
                             int nanosecond, int offsetSeconds);

  std::int64_t unixSeconds() const { return unixSeconds_; }
  int nanoseconds() const { return nanoseconds_; }
  int offsetSeconds() const { return offsetSeconds_; }
  CivilTime wallClock() const;

  bool operator==(const TimePoint&) const = default;

 private:
  std::int64_t unixSeconds_ = 0;
  int nanoseconds_ = 0;
  int offsetSeconds_ = 0;
};

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, int month, int day);
// Days in a month of a proleptic Gregorian year.
int daysInMonth(std::int64_t year, int month);

}  // namespace zarn
