/*
 * Checks how a map of tags becomes one capture date, from parsing a single text up to falling back
 * on the file's modification time. Most photo tests send a json map through dateFromTags and
 * getCreationDate with the fixed record of photo(), so an answer equal to photo().modTime() means
 * that no tag was accepted. The tables write std::nullopt for that outcome and the loops turn it
 * into the fallback with value_or. Sidecar maps, QuickTime container dates and zoned CreationDate
 * values have functions of their own, whose optional results are compared directly.
 */
#include "media/capture_date.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testutil.h"

namespace zarn {
namespace {

using json = nlohmann::json;

// The sub-second tags accept a text with a zone and the plain tags refuse it, so the two groups
// stay apart and a table row carries one expectation for each.
const char* const kSubSecondTags[] = {"SubSecDateTimeOriginal", "SubSecCreateDate", "SubSecModifyDate"};
const char* const kPlainTags[] = {"DateTimeOriginal", "CreateDate", "ModifyDate"};

// The file's record as the walk makes it, modified 2001-02-03 04:05:06.789 UTC,
// a time no tag of these tests gives.
fileInfo photo() {
  fileInfo info;
  info.name = "photo.jpg";
  info.platform.st_mtim = {981173106, 789000000};
  return info;
}

// The capture date of photo() with these tags.
TimePoint dateWithTags(const json& tags) {
  // dateFromTags gives an empty optional when it accepts no tag, and getCreationDate then takes
  // the time of the record. A refusal therefore shows up as photo().modTime(), not as an error.
  return getCreationDate(dateFromTags(tags), photo());
}

// The defaults describe a text without a fraction or a zone. An offset counts seconds east of UTC:
// +02:00 is 7200, and -05:30 is -(5 * 3600 + 30 * 60) = -19800.
std::optional<TimePoint> at(int year, int month, int day, int hour, int minute, int second,
                            int nanosecond = 0, int offsetSeconds = 0) {
  return TimePoint::fromCivil(year, month, day, hour, minute, second, nanosecond, offsetSeconds);
}

struct dateCase {
  std::string text;
  std::optional<TimePoint> subSecond;  // what the three sub-second tags give
  std::optional<TimePoint> plain;      // what the three other tags give
};

// Each text is tried alone in parseExifDate and then under each tag. The hour may have one digit
// and several blanks may stand before it, but minutes, seconds, months and days need two digits.
// The calendar is checked too: 29 February passes in 2000 and 2024 and fails in 1900 and 2023. A
// fraction is cut after nine digits, never rounded, so .9999999999 gives 999999999 nanoseconds and
// does not carry into the next second.
TEST(CaptureDateTest, EveryFormInEveryTag) {
  const auto none = std::nullopt;
  // A zone counts only as a sign, hh:mm and the end of the text, with hours up to 24 and minutes
  // up to 60: +02:60 is 7200 + 3600 = 10800. A malformed zone is treated by its sign. After "+"
  // the rest is dropped and the date stands at offset 0, as for +0200 or +25:00; after "-" the
  // whole text is refused, as for -0500 or -25:00.
  const dateCase cases[] = {
      {"2023:05:14 10:22:33.45+02:00", at(2023, 5, 14, 10, 22, 33, 450000000, 7200), none},
      {"2023:05:14 10:22:33.45-05:30", at(2023, 5, 14, 10, 22, 33, 450000000, -19800), none},
      {"2023:05:14 10:22:33.45", at(2023, 5, 14, 10, 22, 33, 450000000),
       at(2023, 5, 14, 10, 22, 33, 450000000)},
      {"2023:05:14 10:22:33+0200", at(2023, 5, 14, 10, 22, 33), none},
      {"2023:05:14 10:22:33+02", at(2023, 5, 14, 10, 22, 33), none},
      {"2023:05:14 10:22:33+02:00 ", at(2023, 5, 14, 10, 22, 33), none},
      {"2023:05:14 10:22:33-0500", none, none},
      {"2023:05:14 10:22:33-05", none, none},
      {"2023:05:14 10:22:33-05:30 ", none, none},
      {"2023:05:14 10:22:33Z", none, none},
      {"2023:05:14 10:22:33+24:00", at(2023, 5, 14, 10, 22, 33, 0, 86400), none},
      {"2023:05:14 10:22:33-24:00", at(2023, 5, 14, 10, 22, 33, 0, -86400), none},
      {"2023:05:14 10:22:33+02:60", at(2023, 5, 14, 10, 22, 33, 0, 10800), none},
      {"2023:05:14 10:22:33+25:00", at(2023, 5, 14, 10, 22, 33), none},
      {"2023:05:14 10:22:33+02:61", at(2023, 5, 14, 10, 22, 33), none},
      {"2023:05:14 10:22:33-25:00", none, none},
      {"2023:05:14 10:22:33+02:00", at(2023, 5, 14, 10, 22, 33, 0, 7200), none},
      {"2023:05:14 10:22:33.45+02:00+01:00", at(2023, 5, 14, 10, 22, 33, 450000000), none},
      {"2023:05:14 10:22:33+", at(2023, 5, 14, 10, 22, 33), none},
      {"2023:05:14 10:22:33", at(2023, 5, 14, 10, 22, 33), at(2023, 5, 14, 10, 22, 33)},
      {"2023:05:14 10:22:33.5", at(2023, 5, 14, 10, 22, 33, 500000000),
       at(2023, 5, 14, 10, 22, 33, 500000000)},
      {"2023:05:14 10:22:33,25", at(2023, 5, 14, 10, 22, 33, 250000000),
       at(2023, 5, 14, 10, 22, 33, 250000000)},
      {"2023:05:14 10:22:33.1234567891", at(2023, 5, 14, 10, 22, 33, 123456789),
       at(2023, 5, 14, 10, 22, 33, 123456789)},
      {"2023:05:14 10:22:33.9999999999", at(2023, 5, 14, 10, 22, 33, 999999999),
       at(2023, 5, 14, 10, 22, 33, 999999999)},
      {"2023:05:14 10:22:33.000000001", at(2023, 5, 14, 10, 22, 33, 1), at(2023, 5, 14, 10, 22, 33, 1)},
      {"2023:05:14 7:05:09", at(2023, 5, 14, 7, 5, 9), at(2023, 5, 14, 7, 5, 9)},
      {"2023:05:14 07:05:09", at(2023, 5, 14, 7, 5, 9), at(2023, 5, 14, 7, 5, 9)},
      {"2023:05:14  10:22:33", at(2023, 5, 14, 10, 22, 33), at(2023, 5, 14, 10, 22, 33)},
      {"2023:05:14     1:22:33", at(2023, 5, 14, 1, 22, 33), at(2023, 5, 14, 1, 22, 33)},
      {"2023:05:14 10:22:33 ", none, none},
      {" 2023:05:14 10:22:33", none, none},
      {"2023:05:14 10:22:33.", none, none},
      {"2023:05:14 10:22:33.+02:00", none, none},
      {"2023:05:14 10:22:33.5x", none, none},
      {"0000:00:00 00:00:00", none, none},
      {"0000:01:01 00:00:00", at(0, 1, 1, 0, 0, 0), at(0, 1, 1, 0, 0, 0)},
      {"9999:12:31 23:59:59", at(9999, 12, 31, 23, 59, 59), at(9999, 12, 31, 23, 59, 59)},
      {"2023:02:29 12:00:00", none, none},
      {"2024:02:29 12:00:00", at(2024, 2, 29, 12, 0, 0), at(2024, 2, 29, 12, 0, 0)},
      {"1900:02:29 12:00:00", none, none},
      {"2000:02:29 12:00:00", at(2000, 2, 29, 12, 0, 0), at(2000, 2, 29, 12, 0, 0)},
      {"2023:04:31 12:00:00", none, none},
      {"2023:13:01 12:00:00", none, none},
      {"2023:05:14 24:00:00", none, none},
      {"2023:05:14 10:60:00", none, none},
      {"2023:05:14 10:22:60", none, none},
      {"2023:05:14 123:22:33", none, none},
      {"2023:05:14 10:2:33", none, none},
      {"2023:5:14 10:22:33", none, none},
      {"02023:05:14 10:22:33", none, none},
      {"2023:05:1410:22:33", none, none},
      {"2023:05:14\t10:22:33", none, none},
      {"2023-05-14 10:22:33", none, none},
      {"2023:05:14", none, none},
      {"+2023:05:14 10:22:33", none, none},
      {"", none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    auto parsed = parseExifDate(c.text);
    if (c.subSecond) {
      // ASSERT leaves the test body on failure, so *parsed is not read without a value; the ASSERT
      // in the other branch guards parsed.error() in the same way.
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(*parsed, *c.subSecond);
    } else {
      ASSERT_FALSE(parsed);
      // One message serves each refused form, from an empty text to a 30 February kind of date, so
      // it cannot tell a caller what was wrong.
      EXPECT_EQ(parsed.error().message(), "unsupported format");
    }
    for (const char* tag : kSubSecondTags) {
      SCOPED_TRACE(tag);
      // The tag stands alone in the map, so no other tag can step in when it is refused. The
      // double braces make an object with one member, because nlohmann::json reads a list of pairs
      // that start with a string as an object.
      EXPECT_EQ(dateWithTags({{tag, c.text}}), c.subSecond.value_or(photo().modTime()));
    }
    for (const char* tag : kPlainTags) {
      SCOPED_TRACE(tag);
      EXPECT_EQ(dateWithTags({{tag, c.text}}), c.plain.value_or(photo().modTime()));
    }
  }
}

// A late hour in a western zone puts the instant on the next UTC day, while the wall clock must
// still show the day that was written. A value that kept only the instant would fail here.
TEST(CaptureDateTest, ZonedDatesPrintTheWrittenWallClock) {
  auto parsed = parseExifDate("2023:05:14 23:22:33.45-05:30");
  ASSERT_TRUE(parsed);
  const CivilTime wall = parsed->wallClock();
  EXPECT_EQ(wall.year, 2023);
  EXPECT_EQ(wall.month, 5);
  EXPECT_EQ(wall.day, 14);
  EXPECT_EQ(wall.hour, 23);
  EXPECT_EQ(wall.minute, 22);
  EXPECT_EQ(wall.second, 33);
  EXPECT_EQ(wall.nanosecond, 450000000);
  EXPECT_EQ(parsed->offsetSeconds(), -19800);
  // 23:22:33 plus 5:30 is 04:52:33 on 15 May in UTC. The .45 plays no part, as unixSeconds gives
  // whole seconds.
  EXPECT_EQ(parsed->unixSeconds(), TimePoint::fromCivil(2023, 5, 15, 4, 52, 33, 0, 0).unixSeconds());
}

TEST(CaptureDateTest, TagsAreTriedInOrder) {
  // Each tag carries a date of its own: the year names the tag.
  const char* const order[] = {"SubSecDateTimeOriginal", "SubSecCreateDate", "SubSecModifyDate",
                               "DateTimeOriginal",       "CreateDate",       "ModifyDate"};
  json tags = json::object();
  for (int i = 0; i < 6; ++i) {
    tags[order[i]] = std::to_string(2011 + i) + ":01:01 00:00:00";
  }
  // The winner is erased after each round, so round i shows that order[i] beats all the tags after
  // it: the years run from 2011 to 2016. After the last round the map is empty, which leaves the
  // modification time.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(dateWithTags(tags).wallClock().year, 2011 + i);
    tags.erase(order[i]);
  }
  EXPECT_EQ(dateWithTags(tags), photo().modTime());

  struct orderCase {
    const char* what;
    json tags;
    // An empty value stands for the modification time of photo().
    std::optional<TimePoint> expected;
  };
  const std::string good = "2020:06:07 08:09:10";
  // A refused or non-text value ends only the turn of its own tag, and the search goes on with the
  // next one. The row of other kinds fills five tags with unusable values to reach ModifyDate, the
  // last in the order.
  const orderCase cases[] = {
      {"a usable SubSecCreateDate wins over DateTimeOriginal",
       {{"SubSecCreateDate", "2021:01:01 00:00:00"}, {"DateTimeOriginal", good}},
       at(2021, 1, 1, 0, 0, 0)},
      {"a refused SubSecDateTimeOriginal is passed over",
       {{"SubSecDateTimeOriginal", "0000:00:00 00:00:00"}, {"SubSecCreateDate", good}},
       at(2020, 6, 7, 8, 9, 10)},
      {"a zoned DateTimeOriginal is refused, CreateDate used",
       {{"DateTimeOriginal", "2023:05:14 10:22:33+02:00"}, {"CreateDate", good}},
       at(2020, 6, 7, 8, 9, 10)},
      {"a zero date is refused, ModifyDate used",
       {{"DateTimeOriginal", "0000:00:00 00:00:00"}, {"ModifyDate", good}},
       at(2020, 6, 7, 8, 9, 10)},
      {"a number is passed over",
       {{"SubSecDateTimeOriginal", 2023}, {"ModifyDate", good}},
       at(2020, 6, 7, 8, 9, 10)},
      {"an empty text is passed over",
       {{"SubSecDateTimeOriginal", ""}, {"CreateDate", good}},
       at(2020, 6, 7, 8, 9, 10)},
      {"other kinds are passed over",
       {{"SubSecDateTimeOriginal", nullptr},
        {"SubSecCreateDate", true},
        {"SubSecModifyDate", json::array({good})},
        {"DateTimeOriginal", json{{"v", good}}},
        {"CreateDate", 20200607.0},
        {"ModifyDate", good}},
       at(2020, 6, 7, 8, 9, 10)},
      {"names are case-sensitive", {{"datetimeoriginal", good}, {"DATETIMEORIGINAL", good}}, std::nullopt},
      {"only the date tags count", {{"FileModifyDate", good}, {"SubSecTime", good}}, std::nullopt},
      {"a number of every tag gives the modification time",
       {{"SubSecDateTimeOriginal", 2023}, {"DateTimeOriginal", 2023}, {"ModifyDate", 2023}},
       std::nullopt},
      {"an empty map gives the modification time", json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TimePoint first = dateWithTags(c.tags);
    EXPECT_EQ(first, c.expected.value_or(photo().modTime()));
    EXPECT_EQ(dateWithTags(c.tags), first) << "the same record gives the same date every time";
  }
}

// An XMP sidecar's dates as exiftool prints them: the zoned forms count in
// every tag, with the wall clock as written; a photo's own rule (dateFromTags)
// refuses them in the three plain tags.
TEST(CaptureDateTest, SidecarDatesMayCarryAZone) {
  const auto none = std::nullopt;
  struct sidecarCase {
    std::string text;
    std::optional<TimePoint> sidecar;  // what each of the six tags gives a sidecar
  };
  // The offsets are -4 * 3600 = -14400 and 9 * 3600 + 30 * 60 = 34200. Only the hh:mm form with
  // nothing after it is a zone here, so -0400, Z and a trailing blank each make the text unusable.
  const sidecarCase cases[] = {
      {"1987:07:14 15:00:00-04:00", at(1987, 7, 14, 15, 0, 0, 0, -14400)},
      {"1987:07:14 15:00:00.25-04:00", at(1987, 7, 14, 15, 0, 0, 250000000, -14400)},
      {"1987:07:14 15:00:00+09:30", at(1987, 7, 14, 15, 0, 0, 0, 34200)},
      {"1987:07:14 15:00:00", at(1987, 7, 14, 15, 0, 0)},
      {"1987:07:14 15:00:00.5", at(1987, 7, 14, 15, 0, 0, 500000000)},
      {"1987:07:14 15:00:00-0400", none},
      {"1987:07:14 15:00:00Z", none},
      {"1987:07:14 15:00:00-04:00 ", none},
      {"1987:07:14 15:00:00-25:00", none},
      {"1987:07:14", none},
      {"0000:00:00 00:00:00-04:00", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    for (const char* tag : kPlainTags) {
      SCOPED_TRACE(tag);
      EXPECT_EQ(sidecarDateFromTags({{tag, c.text}}), c.sidecar);
      // This picks the rows with a written zone, which works because none of them writes a zero
      // offset; a zone-less text would be accepted by dateFromTags as well. The zoned rows are all
      // written at 15:00, so the hour stays 15 whatever the offset.
      if (c.sidecar && c.sidecar->offsetSeconds() != 0) {
        EXPECT_EQ(dateFromTags({{tag, c.text}}), none) << "a photo's plain tags stay zone-less";
        EXPECT_EQ(c.sidecar->wallClock().hour, 15);
      }
    }
  }
  // The same order as a photo's tags; a refused one is passed over.
  const json tags = {{"DateTimeOriginal", "1987:07:14 15:00:00-04:00Z"},
                     {"CreateDate", "1988:01:02 03:04:05+01:00"},
                     {"ModifyDate", "1989:01:01 00:00:00"}};
  // The Z after a complete offset spoils DateTimeOriginal, so CreateDate wins although ModifyDate
  // is usable too. Its +01:00 is kept as 3600.
  EXPECT_EQ(sidecarDateFromTags(tags), at(1988, 1, 2, 3, 4, 5, 0, 3600));
  EXPECT_EQ(sidecarDateFromTags(
                {{"SubSecCreateDate", "1990:01:01 00:00:00.5"}, {"DateTimeOriginal", "1991:01:01 00:00:00"}}),
            at(1990, 1, 1, 0, 0, 0, 500000000));
  // A map without tags, or a value that is no object at all, gives an empty optional and not an
  // error.
  EXPECT_EQ(sidecarDateFromTags(json::object()), none);
  EXPECT_EQ(sidecarDateFromTags(json::array()), none);
}

TEST(CaptureDateTest, FallbackIsTheModificationTimeInTheLocalZone) {
  // POSIX writes the offset as the time to add to local time to reach UTC, so -5:30 means a zone
  // 5:30 east, or 19800 seconds. The part in angle brackets is only the name of the zone.
  testing::ScopedEnv tz("TZ", std::string("<+0530>-5:30"));
  fileInfo info = photo();
  info.platform.st_mtim = {1262919600, 123456789};  // 2010-01-08 03:00:00.123456789 UTC
  // A null json value must count as a map without tags, just like an empty object.
  for (const json& tags : {json::object(), json(nullptr)}) {
    SCOPED_TRACE(tags.dump());
    const TimePoint got = getCreationDate(dateFromTags(tags), info);
    EXPECT_EQ(got, TimePoint::fromUnix(1262919600, 123456789, 19800));
    // 03:00 UTC plus 5:30 is 08:30 local time.
    EXPECT_EQ(got.wallClock().hour, 8);
    EXPECT_EQ(got.wallClock().minute, 30);
  }
}

// A video's date read as UTC where the grouped answer shows the value came
// from the QuickTime container, and only there.
TEST(CaptureDateTest, QuickTimeDatesAreInstantsOnlyWhenTheContainerWroteThem) {
  // A positive POSIX offset lies west, so local time is five hours behind UTC.
  testing::ScopedEnv tz("TZ", std::string("<-05>5"));
  // This name hides the at() helper, which is why the expected values below call TimePoint
  // directly.
  const std::string at = "2024:05:15 01:30:00";
  const TimePoint utc = TimePoint::fromCivil(2024, 5, 15, 1, 30, 0, 0, 0);
  // The same instant as utc, placed in the local zone: 01:30 on 15 May in UTC is 20:30 on 14 May
  // here, so a wrong reading also moves the day.
  const TimePoint local = TimePoint::fromUnix(utc.unixSeconds(), 0, -5 * 3600);
  struct Case {
    std::string what;
    json all;
    json grouped;
    // Empty when quickTimeDate does not claim the value as a container date.
    std::optional<TimePoint> expected;
  };
  // A date counts as the container's when the QuickTime group holds the text of the flat map and
  // no XMP entry holds it too; with the same text in both, the origin stays open and the answer is
  // empty. The sub-second row has no grouped SubSecCreateDate, so the proof has to come from
  // CreateDate, and the .25 is kept as 250000000 nanoseconds.
  const Case cases[] = {
      {"CreateDate from the container", {{"CreateDate", at}}, {{"QuickTime:CreateDate", at}}, local},
      {"ModifyDate from the container", {{"ModifyDate", at}}, {{"QuickTime:ModifyDate", at}}, local},
      {"the sub-second form of a container date",
       {{"SubSecCreateDate", at + ".25"}, {"CreateDate", at}},
       {{"QuickTime:CreateDate", at}},
       TimePoint::fromUnix(utc.unixSeconds(), 250000000, -5 * 3600)},
      {"CreateDate from an XMP packet", {{"CreateDate", at}}, {{"XMP:CreateDate", at}}, std::nullopt},
      {"the XMP value chosen over another in the container",
       {{"CreateDate", at}},
       {{"QuickTime:CreateDate", "2024:05:16 00:00:00"}, {"XMP:CreateDate", at}},
       std::nullopt},
      {"the same text in both",
       {{"CreateDate", at}},
       {{"QuickTime:CreateDate", at}, {"XMP:CreateDate", at}},
       std::nullopt},
      {"a zoned sub-second form",
       {{"SubSecCreateDate", at + "+02:00"}, {"CreateDate", at}},
       {{"QuickTime:CreateDate", at}},
       std::nullopt},
      {"DateTimeOriginal is never the container's",
       {{"DateTimeOriginal", at}},
       {{"QuickTime:DateTimeOriginal", at}},
       std::nullopt},
      {"no grouped answer for the name", {{"CreateDate", at}}, {{"SourceFile", "x.mp4"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row has a date that this search finds, so an empty answer below comes from
    // quickTimeDate and not from a missing tag.
    const std::optional<dateTag> found = findDateTag(c.all);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(quickTimeDate(*found, c.all, c.grouped), c.expected);
  }
}

// parseExifDate takes a text without a zone at offset 0, but zonedCreationDate needs the zone to
// be written. A number or a null map gives an empty answer as well.
TEST(CaptureDateTest, OnlyAZonedCreationDateCounts) {
  EXPECT_EQ(zonedCreationDate({{"CreationDate", "2024:05:14 23:30:00+02:00"}}),
            TimePoint::fromCivil(2024, 5, 14, 23, 30, 0, 0, 7200));
  EXPECT_EQ(zonedCreationDate({{"CreationDate", "2024:05:14 23:30:00"}}), std::nullopt);
  EXPECT_EQ(zonedCreationDate({{"CreationDate", 2024}}), std::nullopt);
  EXPECT_EQ(zonedCreationDate(json(nullptr)), std::nullopt);
}

}  // namespace
}  // namespace zarn
