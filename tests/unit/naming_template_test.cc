/*
 * Checks how a naming pattern becomes text: resolve replaces known %tokens with fields of a
 * record, copies everything else and reports the first unknown token beside the text. Tests of
 * valid patterns build the record with recordAt and go through expand, which also expects that no
 * error came back; the unknown-token test calls resolve itself because it needs both results. The
 * last test covers isFilenameTemplate, which judges the pattern alone, without a record.
 */
#include "naming/template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn {
namespace {

// The documented example: IMG_0001.JPG captured 5 March 2024 07:08:09.045987
// (day 65).
templateValues recordAt(const TimePoint& when, std::string name = "IMG_0001.JPG",
                        std::string extension = "JPG") {
  return templateValues{std::move(name), std::move(extension), when};
}

templateValues exampleRecord() {
  return recordAt(TimePoint::fromCivil(2024, 3, 5, 7, 8, 9, 45987000, 0));
}

std::string expand(const templateValues& values, std::string_view pattern) {
  // The error is checked with EXPECT because ASSERT cannot be used in a function that returns a
  // value. The text is still returned, so the caller's comparison runs as well.
  resolveResult r = resolve(values, pattern);
  EXPECT_FALSE(r.err) << pattern << ": " << r.err.message();
  return r.text;
}

// "token" is a bare token name in the first test and a whole pattern in the test of references and
// plain text.
struct tokenCase {
  const char* token;
  const char* expected;
};

// The day of the year is 31 + 29 + 5 = 65, as 2024 is a leap year. The milliseconds are 45987000 /
// 1000000, cut to 45 and padded to "045".
TEST(NamingTemplateTest, EveryTokenOnTheExampleFile) {
  const tokenCase cases[] = {
      {"YR", "2024"},          {"yR", "24"},   {"mR", "March"}, {"mmR", "Mar"},
      {"mmmR", "03"},          {"DR", "5"},    {"DdR", " 5"},   {"dR", "05"},
      {"DYR", " 65"},          {"DyR", "065"}, {"HR", "07"},    {"MR", "8"},
      {"MmR", "08"},           {"SR", "9"},    {"SsR", "09"},   {"MSR", "045"},
      {"EP", "JPG"},           {"EuP", "JPG"}, {"ElP", "jpg"},  {"FP", "IMG_0001.JPG"},
      {"FlP", "img_0001.jpg"},
  };
  // A token added to the table without a row here fails at this point.
  ASSERT_EQ(std::size(cases), variableMap.size()) << "every token has a case";
  const templateValues info = exampleRecord();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    ASSERT_NE(lookupToken(c.token), nullptr);
    EXPECT_EQ(lookupToken(c.token)(info), c.expected);
    // ">" is neither a letter nor a digit, so it ends the token; the brackets also make a padding
    // blank visible, as in "< 5>".
    EXPECT_EQ(expand(info, std::string("<%") + c.token + ">"), std::string("<") + c.expected + ">");
  }
}

TEST(NamingTemplateTest, MonthsInEnglishAndInOrder) {
  const char* names[] = {"January", "February", "March",     "April",   "May",      "June",
                         "July",    "August",   "September", "October", "November", "December"};
  for (int month = 1; month <= 12; ++month) {
    SCOPED_TRACE(month);
    templateValues info = recordAt(TimePoint::fromCivil(2023, month, 15, 12, 0, 0, 0, 0));
    std::string number = (month < 10 ? "0" : "") + std::to_string(month);
    // The short name is the first three letters of the full one, and "|" ends each token. Month 9
    // gives "September|Sep|09".
    EXPECT_EQ(expand(info, "%mR|%mmR|%mmmR"),
              std::string(names[month - 1]) + "|" + std::string(names[month - 1], 3) + "|" + number);
  }
}

TEST(NamingTemplateTest, ReferencesAndPlainText) {
  const templateValues info = exampleRecord();
  // A token runs as far as ASCII letters and digits go, so "_" ends it in "%YR_%mmmR". In "%%YR"
  // the first "%" is followed by another "%" and stays, while the second starts the token.
  const tokenCase cases[] = {
      {"/archive/%YR/%mmmR/%dR", "/archive/2024/03/05"},
      {"%%YR", "%2024"},
      {"%YR%mmmR%dR", "20240305"},
      {"%YR_%mmmR", "2024_03"},
      {"%YR-%mmmR.%dR %HR/%MmR", "2024-03.05 07/08"},
      {"/plain/path with spaces", "/plain/path with spaces"},
      {"", ""},
      // A "%" not followed by an ASCII letter or digit is plain text.
      {"%", "%"},
      {"a/b%", "a/b%"},
      {"% YR", "% YR"},
      {"%_YR", "%_YR"},
      {"%-YR", "%-YR"},
      {"%.YR", "%.YR"},
      {"%/YR", "%/YR"},
      {"%\xC3\xA9YR", "%\xC3\xA9YR"},  // %éYR: é is no ASCII letter
      {"%%%", "%%%"},
      {"100%/%YR%", "100%/2024%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(expand(info, c.token), c.expected);
  }
}

TEST(NamingTemplateTest, UnknownTokensStayAndTheFirstIsReported) {
  const templateValues info = exampleRecord();
  // An unknown token stays in the text with its "%", and the work goes on: in the row with two
  // unknown tokens, %mmmR between them still becomes 03, yet the message names only "nope".
  struct errorCase {
    const char* pattern;
    const char* text;
    const char* message;
  } cases[] = {
      // The run of letters and digits is one token, so YR2024 is unknown.
      {"/a/%YR2024", "/a/%YR2024", "unknown token %{YR2024}"},
      // Tokens are case-sensitive.
      {"%yr", "%yr", "unknown token %{yr}"},
      {"%Fp", "%Fp", "unknown token %{Fp}"},
      {"%YR/%nope/%mmmR/%other", "2024/%nope/03/%other", "unknown token %{nope}"},
      {"%x1%YR", "%x12024", "unknown token %{x1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    resolveResult r = resolve(info, c.pattern);
    EXPECT_EQ(r.text, c.text);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), c.message);
  }
  // The lookup wants the exact name: other case, an empty name or a trailing blank gives null.
  EXPECT_EQ(lookupToken("yr"), nullptr);
  EXPECT_EQ(lookupToken(""), nullptr);
  EXPECT_EQ(lookupToken("YR "), nullptr);
}

TEST(NamingTemplateTest, ResolvedTextIsNeverScannedAgain) {
  templateValues info = recordAt(TimePoint::fromCivil(2024, 3, 5, 7, 8, 9, 0, 0), "a%YR.jpg");
  // The file name itself holds "%YR". A second scan would turn the result into "2024/a2024.jpg",
  // and in the lower-case form below it would report "yr" as unknown.
  EXPECT_EQ(expand(info, "%YR/%FP"), "2024/a%YR.jpg");
  EXPECT_EQ(expand(info, "%FlP"), "a%yr.jpg");
}

TEST(NamingTemplateTest, DayPadding) {
  const char* pattern = "[%DR][%DdR][%dR][%DYR][%DyR]";
  // %DdR and %DYR pad with blanks to two and three places, %dR and %DyR with zeros. 27 October
  // 2023 is day 273 + 27 = 300, so no padding is left to see.
  struct dayCase {
    TimePoint when;
    const char* expected;
  } cases[] = {
      {TimePoint::fromCivil(2024, 1, 5, 0, 0, 0, 0, 0), "[5][ 5][05][  5][005]"},
      {TimePoint::fromCivil(2024, 1, 1, 0, 0, 0, 0, 0), "[1][ 1][01][  1][001]"},
      {TimePoint::fromCivil(2023, 10, 27, 0, 0, 0, 0, 0), "[27][27][27][300][300]"},
      {TimePoint::fromCivil(2024, 12, 31, 0, 0, 0, 0, 0), "[31][31][31][366][366]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(expand(recordAt(c.when), pattern), c.expected);
  }
}

TEST(NamingTemplateTest, TimeFieldsAreCutNeverRounded) {
  const char* pattern = "%YR-%mmmR-%dR %HR:%MmR:%SsR.%MSR %MR %SR";
  // Rounding 999999999 ns up would carry through to 1 January 2025. 999999 ns is just short of a
  // millisecond and gives 000.
  struct timeCase {
    TimePoint when;
    const char* expected;
  } cases[] = {
      {TimePoint::fromCivil(2024, 12, 31, 23, 59, 59, 999999999, 0), "2024-12-31 23:59:59.999 59 59"},
      {TimePoint::fromCivil(2024, 3, 5, 0, 0, 0, 0, 0), "2024-03-05 00:00:00.000 0 0"},
      {TimePoint::fromCivil(2024, 3, 5, 7, 8, 9, 1000000, 0), "2024-03-05 07:08:09.001 8 9"},
      {TimePoint::fromCivil(2024, 3, 5, 7, 8, 9, 999999, 0), "2024-03-05 07:08:09.000 8 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(expand(recordAt(c.when), pattern), c.expected);
  }
}

TEST(NamingTemplateTest, FieldsAreTheWallClockOfTheDatesOwnZone) {
  // 23:30 at -05:00 on New Year's Eve is already 04:30 on 1 January in UTC.
  templateValues west = recordAt(TimePoint::fromCivil(2024, 12, 31, 23, 30, 0, 0, -5 * 3600));
  // Fields taken in UTC would read "2025/01/01 04:30 001", wrong in year, month, day and day of
  // the year.
  EXPECT_EQ(expand(west, "%YR/%mmmR/%dR %HR:%MmR %DyR"), "2024/12/31 23:30 366");
  // 00:15 at +09:00 is still the previous day in UTC.
  templateValues east = recordAt(TimePoint::fromCivil(2024, 3, 1, 0, 15, 0, 0, 9 * 3600));
  // In UTC this would be "2024/02/29 15:15", so the file would land in another month.
  EXPECT_EQ(expand(east, "%YR/%mmmR/%dR %HR:%MmR"), "2024/03/01 00:15");
}

// %YR pads to at least four digits, not counting the sign, and does not cut longer years. %yR
// keeps the last two digits: 987 gives 87 and 12345 gives 45, with the minus sign kept for -44.
TEST(NamingTemplateTest, YearWidths) {
  EXPECT_EQ(expand(recordAt(TimePoint::fromCivil(987, 6, 1, 0, 0, 0, 0, 0)), "%YR %yR"), "0987 87");
  EXPECT_EQ(expand(recordAt(TimePoint::fromCivil(2005, 6, 1, 0, 0, 0, 0, 0)), "%YR %yR"), "2005 05");
  EXPECT_EQ(expand(recordAt(TimePoint::fromCivil(12345, 6, 1, 0, 0, 0, 0, 0)), "%YR %yR"), "12345 45");
  EXPECT_EQ(expand(recordAt(TimePoint::fromCivil(-44, 3, 15, 0, 0, 0, 0, 0)), "%YR %yR"), "-0044 -44");
}

TEST(NamingTemplateTest, ExtensionTokens) {
  const TimePoint when = TimePoint::fromCivil(2024, 3, 5, 7, 8, 9, 0, 0);
  // "expected" joins the results of the three extension tokens with "|". The case mapping is one
  // character to one, so a letter without a single upper-case form stays as it is.
  struct extCase {
    const char* extension;
    const char* expected;  // EP|EuP|ElP
  } cases[] = {
      {"JPG", "JPG|JPG|jpg"},
      {"mP4", "mP4|MP4|mp4"},
      {".jpeg", "jpeg|JPEG|jpeg"},  // one leading dot goes
      {"..x", ".x|.X|.x"},          // only one
      {"", "||"},
      {"j\xC3\xA9", "j\xC3\xA9|J\xC3\x89|j\xC3\xA9"},          // jé
      {"\xC3\x9F", "\xC3\x9F|\xC3\x9F|\xC3\x9F"},              // ß: simple mapping has no upper case
      {"\xE1\xBA\x9E", "\xE1\xBA\x9E|\xE1\xBA\x9E|\xC3\x9F"},  // ẞ
      // An invalid byte passes through EP as it is and becomes U+FFFD when cased.
      {"J\xFFG", "J\xFFG|J\xEF\xBF\xBDG|j\xEF\xBF\xBDg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(expand(recordAt(when, "x", c.extension), "%EP|%EuP|%ElP"), c.expected);
  }
}

TEST(NamingTemplateTest, NameTokensUseSimpleUnicodeCaseMapping) {
  const TimePoint when = TimePoint::fromCivil(2024, 3, 5, 7, 8, 9, 0, 0);
  // "expected" is the name as given, then in lower case. Some literals are split after "\xFF"
  // because the following "b" would be read as another hex digit. In the truncated sequence only
  // the byte \xC3 is replaced; the "(" after it survives.
  struct nameCase {
    const char* name;
    const char* expected;  // FP|FlP
  } cases[] = {
      {"\xC3\x89.JPG", "\xC3\x89.JPG|\xC3\xA9.jpg"},                          // É.JPG -> é.jpg
      {"\xCE\xA3\xCE\x9F.JPG", "\xCE\xA3\xCE\x9F.JPG|\xCF\x83\xCE\xBF.jpg"},  // ΣΟ: no final-sigma rule
      {"a\xFF"
       "b.JPG",
       "a\xFF"
       "b.JPG|a\xEF\xBF\xBD"
       "b.jpg"},
      {"\xC3(.JPG", "\xC3(.JPG|\xEF\xBF\xBD(.jpg"},  // truncated sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand(recordAt(when, c.name), "%FP|%FlP"), c.expected);
  }
}

TEST(NamingTemplateTest, FilenameTest) {
  // Only the part after the last "/" counts. It names a file if it holds a dot, two or more
  // references, or one of %FP and %FlP. So "my.photos/%YR" is a directory although it has a dot,
  // and "%FPx" does not count as %FP, since its letters form one longer token.
  struct filenameCase {
    const char* templateText;
    bool isFile;
  } cases[] = {
      {"/archive/%FP", true},
      {"/archive/%FlP", true},
      {"/archive/%YR", false},
      {"/archive/%YR-%mmmR", true},  // two references
      {"/archive/%YR%mmmR", true},
      {"/archive/%YR-%nope", true},  // listed in the table or not
      {"/archive/%YR.%mmmR", true},  // a dot decides
      {"/archive/photo.jpg", true},
      {"/archive/photos", false},
      {"/archive/", false},  // empty last component
      {"my.photos/%YR", false},
      {"%FP", true},
      {"", false},
      {"/archive/%EP", false},
      {"/archive/%fp", false},
      {"/archive/%FPx", false},
      {"/archive/x%FP", true},
      {"/archive/%%FP", true},
      {"/archive/%", false},
      {"/archive/a%", false},
      {"photos", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.templateText);
    EXPECT_EQ(isFilenameTemplate(c.templateText), c.isFile);
  }
}

}  // namespace
}  // namespace zarn
