#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zarn {

// How a locale writes numbers (its LC_NUMERIC part). The group sizes are read
// as localeconv() gives them: one byte per group from the right, the last one
// repeating, CHAR_MAX (or a value <= 0) ending the grouping. The default is
// the C locale's: no separator, "." before decimals.
struct NumberStyle {
  std::string thousandsSeparator;
  std::string groupSizes;
  std::string decimalPoint = ".";
};

// The number style of the locale the environment names (LC_ALL, LC_NUMERIC,
// LANG), read without changing the process's own locale. The C style when the
// named locale is not installed. Reads the environment: call it before other
// threads start.
NumberStyle numberStyleFromEnvironment();

// A count in the style: "1204" in C, "1,204" in en_US, "1.204" in de_DE.
std::string formatCount(std::uint64_t count, const NumberStyle& style);

// A size in decimal units, as file managers show them: "999 B", "1.2 KB",
// "12.3 MB", "123 GB" (one decimal below 100 of the unit, rounded half up,
// moving to the next unit rather than showing 1000), up to EB.
std::string formatSize(std::uint64_t bytes, const NumberStyle& style);

// A pace such as files per second: one decimal below 100 ("0.4", "8.5",
// "99.9", rounded half up), a whole count in the style from there on ("100",
// "1,204"). A negative or non-finite pace shows as "0.0".
std::string formatRate(double perSecond, const NumberStyle& style);

// Hours, minutes and seconds: "0:00:41", "1:02:03", "100:00:00". A negative
// duration shows as "0:00:00".
std::string formatDuration(std::chrono::seconds duration);

}  // namespace zarn
