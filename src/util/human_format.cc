/*
 * Turns counts, sizes, rates and durations into text for people. The formatters depend only on
 * their arguments; the locale is consulted once, when a NumberStyle is built. formatCount asks
 * groupEndsAt before each digit after the first, and formatRate passes larger values on to
 * formatCount. Sizes take only the decimal point from the style.
 */
#include "util/human_format.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <memory>
#include <string_view>
#include <type_traits>

#include "util/strings.h"

namespace zarn {

namespace {

struct LocaleFree {
  void operator()(locale_t locale) const { ::freelocale(locale); }
};
using LocaleHandle = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleFree>;

// Whether a separator goes before the last `digitsLeft` digits of a number
// whose groups are sized as `groupSizes` says.
bool groupEndsAt(std::size_t digitsLeft, std::string_view groupSizes) {
  std::size_t boundary = 0;
  std::size_t size = 0;
  // Adds up group sizes from the right until they reach digitsLeft; past the end of groupSizes the
  // last size repeats. Sizes 3 and 2 put boundaries at 3, 5 and 7, so 1234567 becomes 12,34,567.
  for (std::size_t i = 0; boundary < digitsLeft; ++i) {
    if (i < groupSizes.size()) {
      const auto next = static_cast<unsigned char>(groupSizes[i]);
      if (next >= CHAR_MAX) {
        return false;  // CHAR_MAX, or a negative char: no groups beyond this
      }
      size = next;
    }
    // With no group sizes the boundary would never grow and the loop would not end.
    if (size == 0) {
      return false;
    }
    boundary += size;
  }
  return boundary == digitsLeft;
}

// a / b rounded half up; b > 0.
std::uint64_t divideRounded(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t remainder = a % b;
  // Comparing with b - remainder avoids doubling the remainder, which could overflow. 25 / 10
  // leaves 5, and 5 >= 5 rounds up to 3.
  return a / b + (remainder >= b - remainder ? 1 : 0);
}

}  // namespace

NumberStyle numberStyleFromEnvironment() {
  const LocaleHandle locale(::newlocale(LC_NUMERIC_MASK, "", nullptr));
  if (!locale) {
    return {};
  }
  // The strings belong to the locale, so they are copied into the style before the handle frees
  // it.
  return NumberStyle{::nl_langinfo_l(THOUSANDS_SEP, locale.get()), ::nl_langinfo_l(GROUPING, locale.get()),
                     ::nl_langinfo_l(RADIXCHAR, locale.get())};
}

std::string formatCount(std::uint64_t count, const NumberStyle& style) {
  std::string digits = std::to_string(count);
  if (style.thousandsSeparator.empty()) {
    return digits;
  }
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const std::size_t digitsLeft = digits.size() - i;
    // Without i > 0, a count of 123 in groups of three would start with a separator.
    if (i > 0 && groupEndsAt(digitsLeft, style.groupSizes)) {
      out += style.thousandsSeparator;
    }
    out += digits[i];
  }
  return out;
}

std::string formatSize(std::uint64_t bytes, const NumberStyle& style) {
  if (bytes < 1000) {
    return strCat(std::to_string(bytes), " B");
  }
  static constexpr std::array<std::string_view, 6> kUnits = {"KB", "MB", "GB", "TB", "PB", "EB"};
  std::uint64_t unitSize = 1;
  for (std::size_t i = 0; i < kUnits.size(); ++i) {
    unitSize *= 1000;
    // Rounding comes before the choice of format: 1250 bytes are 13 tenths, "1.3 KB", while 99950
    // round to 1000 tenths and go on to the whole count, "100 KB".
    const std::uint64_t tenths = divideRounded(bytes, unitSize / 10);
    if (tenths < 1000) {
      return strCat(std::to_string(tenths / 10), style.decimalPoint, std::to_string(tenths % 10), " ",
                    kUnits[i]);
    }
    const std::uint64_t whole = divideRounded(bytes, unitSize);
    // 999500 bytes round to 1000 KB, so the loop moves on and gives "1.0 MB".
    if (whole < 1000 || i + 1 == kUnits.size()) {
      return strCat(std::to_string(whole), " ", kUnits[i]);
    }
  }
  return {};  // not reached: the last unit always returns
}

std::string formatRate(double perSecond, const NumberStyle& style) {
  if (!std::isfinite(perSecond) || perSecond < 0) {
    // This must precede the casts below, which are undefined for NaN and infinity.
    perSecond = 0;
  }
  const double tenths = std::floor(perSecond * 10 + 0.5);
  if (tenths < 1000) {
    const auto n = static_cast<std::uint64_t>(tenths);
    return strCat(std::to_string(n / 10), style.decimalPoint, std::to_string(n % 10));
  }
  constexpr double kLargest = 1e18;  // beyond any pace, and within a 64-bit count
  return formatCount(static_cast<std::uint64_t>(std::min(std::floor(perSecond + 0.5), kLargest)), style);
}

std::string formatDuration(std::chrono::seconds duration) {
  // Clamped while still signed, since a negative count would turn into a huge unsigned one. 3723
  // seconds then split into 1, 2 and 3: "1:02:03".
  const auto total = static_cast<std::uint64_t>(std::max<std::chrono::seconds::rep>(duration.count(), 0));
  const std::uint64_t minutes = total / 60 % 60;
  const std::uint64_t seconds = total % 60;
  return strCat(std::to_string(total / 3600), minutes < 10 ? ":0" : ":", std::to_string(minutes),
                seconds < 10 ? ":0" : ":", std::to_string(seconds));
}

}  // namespace zarn
