/*
 * Pins the text that counts, byte sizes, durations and rates turn into, mostly with tables of
 * inputs and expected strings. Counts, sizes and rates also take a number style, which supplies
 * the digit grouping and the decimal point, while durations take none. The last test derives such
 * a style from the locale variables and passes it to the same formatters, so it covers the path
 * from environment to finished text. It changes environment variables and may compile a locale, or
 * skip when none can be had.
 */
#include "util/human_format.h"

#include <locale.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testutil.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace zarn {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The fields are the thousands separator, the group sizes and the decimal point. Group sizes are
// raw bytes counted from the right, so "\3" and "\3\3" both give groups of three.
const NumberStyle kCStyle{};
const NumberStyle kThousands{",", "\3", "."};
const NumberStyle kGerman{".", "\3\3", ","};

TEST(UtilHumanFormatTest, CountsGroupDigitsOnlyWhereTheStyleAsks) {
  struct countCase {
    std::uint64_t count;
    NumberStyle style;
    std::string expected;
  };
  // With sizes 3 then 2, 123456789 is cut from the right into 789, 56, 34 and 12.
  const countCase cases[] = {
      {0, kCStyle, "0"},
      {1234567, kCStyle, "1234567"},
      {kMax, kCStyle, "18446744073709551615"},
      {0, kThousands, "0"},
      {999, kThousands, "999"},
      {1000, kThousands, "1,000"},
      {12345, kThousands, "12,345"},
      {123456, kThousands, "123,456"},
      {1234567, kThousands, "1,234,567"},
      {kMax, kThousands, "18,446,744,073,709,551,615"},
      {1234567, kGerman, "1.234.567"},
      // The last group size repeats; CHAR_MAX ends the grouping.
      {123456789, NumberStyle{",", "\3\2", "."}, "12,34,56,789"},
      {123456789, NumberStyle{",", "\3\x7f", "."}, "123456,789"},
      // A separator of several bytes (U+202F, narrow no-break space).
      {1234567, NumberStyle{"\xe2\x80\xaf", "\3", ","},
       "1\xe2\x80\xaf"
       "234\xe2\x80\xaf"
       "567"},
      // A separator without group sizes groups nothing.
      {1234567, NumberStyle{",", "", "."}, "1234567"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(formatCount(c.count, c.style), c.expected);
  }
}

TEST(UtilHumanFormatTest, SizesUseDecimalUnitsAndRoundHalfUp) {
  struct sizeCase {
    std::uint64_t bytes;
    std::string expected;
  };
  // The unit has to be settled after rounding: 999'499 is 999.499 KB and stays at 999 KB, but
  // 999'500 would round to 1000 KB and so moves up to 1.0 MB. Likewise 99'950 rounds to 100.0 and
  // loses its decimal.
  const sizeCase cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1049, "1.0 KB"},
      {1050, "1.1 KB"},
      {99'949, "99.9 KB"},
      {99'950, "100 KB"},  // one decimal only below 100 of the unit
      {123'456, "123 KB"},
      {999'499, "999 KB"},
      {999'500, "1.0 MB"},  // never "1000 KB"
      {999'950, "1.0 MB"},
      {85'000'000, "85.0 MB"},
      {3'200'000'000, "3.2 GB"},
      {999'999'999'999, "1.0 TB"},
      {1'500'000'000'000'000, "1.5 PB"},
      {kMax, "18.4 EB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(formatSize(c.bytes, kCStyle), c.expected);
  }
  // 3.25 is an exact half, so it rounds up to 3,3. Plain bytes have no decimal part for the style
  // to change.
  EXPECT_EQ(formatSize(3'250'000, kGerman), "3,3 MB");
  EXPECT_EQ(formatSize(999, kGerman), "999 B");
}

TEST(UtilHumanFormatTest, DurationsShowHoursMinutesAndSeconds) {
  struct durationCase {
    std::int64_t seconds;
    std::string expected;
  };
  // Hours neither wrap into days nor get padded: 360'000 / 3600 gives 100. A negative duration is
  // shown as zero.
  const durationCase cases[] = {
      {0, "0:00:00"},    {9, "0:00:09"},    {41, "0:00:41"},   {62, "0:01:02"},        {599, "0:09:59"},
      {3599, "0:59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {360'000, "100:00:00"}, {-5, "0:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(formatDuration(std::chrono::seconds(c.seconds)), c.expected);
  }
}

TEST(UtilHumanFormatTest, RatesShowOneDecimalBelowAHundred) {
  struct rateCase {
    double perSecond;
    NumberStyle style;
    std::string expected;
  };
  // Rounding comes before the choice of form, so 99.95 becomes 100 without a decimal, and 1203.6
  // becomes 1204 before it is grouped. Negative and NaN rates read 0.0, and a huge one is capped
  // at 10^18.
  const rateCase cases[] = {
      {0, kCStyle, "0.0"},       {0.04, kCStyle, "0.0"},         {0.05, kCStyle, "0.1"},
      {8.46, kCStyle, "8.5"},    {99.94, kCStyle, "99.9"},       {99.95, kCStyle, "100"},
      {1203.6, kCStyle, "1204"}, {1203.6, kGerman, "1.204"},     {8.46, kGerman, "8,5"},
      {-3, kCStyle, "0.0"},      {std::nan(""), kCStyle, "0.0"}, {1e300, kCStyle, "1000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(formatRate(c.perSecond, c.style), c.expected);
  }
}

// glibc keeps for good what it allocates to load a locale from LOCPATH; the
// leak checker is not to count it against the code under test.
class keptByTheCLibrary {
 public:
  keptByTheCLibrary() {
#if defined(__SANITIZE_ADDRESS__)
    // Exempts this thread's allocations until the matching enable in the destructor. The two calls
    // must balance, which is why the class cannot be copied.
    __lsan_disable();
#endif
  }
  ~keptByTheCLibrary() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
  }
  keptByTheCLibrary(const keptByTheCLibrary&) = delete;
  keptByTheCLibrary& operator=(const keptByTheCLibrary&) = delete;
};

TEST(UtilHumanFormatTest, NumberStyleComesFromTheEnvironmentsLocale) {
  // LC_ALL outranks LC_NUMERIC, which outranks LANG, so values inherited from the caller's shell
  // must not leak into the result.
  const ScopedEnv numeric("LC_NUMERIC", std::nullopt);
  const ScopedEnv lang("LANG", std::nullopt);
  // An unknown locale name gives the same plain style as "C", not an error.
  for (const char* plain : {"C", "POSIX", "no_SUCH.locale"}) {
    SCOPED_TRACE(plain);
    const ScopedEnv all("LC_ALL", plain);
    const NumberStyle style = numberStyleFromEnvironment();
    EXPECT_EQ(style.thousandsSeparator, "");
    EXPECT_EQ(style.decimalPoint, ".");
    EXPECT_EQ(formatCount(1234567, style), "1234567");
  }

  const ScopedEnv all("LC_ALL", std::nullopt);
  const ScopedEnv german("LC_NUMERIC", "de_DE.UTF-8");
  // A German locale compiled for this test, where the machine has the
  // sources (Debian's locales package) but not the locale itself.
  const keptByTheCLibrary loadedFromLocpath;
  TempDir locales;
  const std::string compile = "localedef -i de_DE -f UTF-8 " + locales.path() + "/de_DE.UTF-8 2>/dev/null";
  // If localedef fails, LOCPATH stays unset and the lookup uses the system's own locales.
  const ScopedEnv locpath("LOCPATH", std::system(compile.c_str()) == 0  // NOLINT(concurrency-mt-unsafe)
                                         ? std::optional<std::string>(locales.path())
                                         : std::nullopt);
  // Only probes whether the locale loads; newlocale does not switch the process to it.
  const locale_t installed = ::newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", nullptr);
  if (installed == nullptr) {
    GTEST_SKIP() << "the de_DE.UTF-8 locale is neither installed nor can be compiled";
  }
  ::freelocale(installed);
  const NumberStyle style = numberStyleFromEnvironment();
  EXPECT_EQ(formatCount(1234567, style), "1.234.567");
  EXPECT_EQ(formatSize(3'250'000, style), "3,3 MB");
  // The process's own locale is left as it was.
  EXPECT_STREQ(::localeconv()->decimal_point, ".");  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace
}  // namespace zarn
