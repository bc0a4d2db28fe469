/*
 * Checks how files that share a stem become families of one primary and its companions. The first
 * test covers the name step, from a name to its stem and group. The next hands formFamilies a stem
 * with hand-built memberFacts, made by the small helpers at, still, video and sidecar, and
 * compares the families it returns by index. The last two take on single decisions: whether a
 * still and a video form a Live Photo when their clocks were written differently, and which
 * timestamp is read from a Takeout JSON.
 */
#include "reading/family.h"

#include "media/sidecar_dates.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace zarn {
namespace {

TEST(ReadingFamilyTest, NamesGroupByTheStemOfTheirFamily) {
  // One directory's names in byte order.
  const std::vector<std::string> names = {"A.AAE",       "A.b.jpg",
                                          "A.jpg",       "A.jpg.supplemental-metadata.json",
                                          "A.jpg.xmp",   "A.xmp",
                                          "B.CR2",       "B.CR2.XMP",
                                          "B.cr2.xmp",   "C",
                                          "C.xmp",       "my.trip.CR2",
                                          "my.trip.xmp", "my.trip2.jpg",
                                          "solo.jpg"};
  struct Case {
    std::string name;
    std::string stem;
    std::vector<std::string> group;
  };
  // How many extensions come off depends on the name. "B.cr2.xmp" loses both and gives "B", while
  // "my.trip.xmp" loses only ".xmp"; removing two every time would give "my" and split it from
  // my.trip.CR2.
  const Case cases[] = {
      // Any member gives the same group; a longer stem inside it is a group of its own.
      {"A.AAE", "A", {"A.AAE", "A.jpg", "A.jpg.supplemental-metadata.json", "A.jpg.xmp", "A.xmp"}},
      {"A.jpg.xmp", "A", {"A.AAE", "A.jpg", "A.jpg.supplemental-metadata.json", "A.jpg.xmp", "A.xmp"}},
      {"A.b.jpg", "A.b", {"A.b.jpg"}},
      // The sidecar suffix in any case, the primary's extension in it too.
      {"B.CR2", "B", {"B.CR2", "B.CR2.XMP", "B.cr2.xmp"}},
      {"B.cr2.xmp", "B", {"B.CR2", "B.CR2.XMP", "B.cr2.xmp"}},
      // A name without an extension is its own stem.
      {"C.xmp", "C", {"C", "C.xmp"}},
      // Stems with dots: "my.trip2.jpg" does not begin with "my.trip.".
      {"my.trip.xmp", "my.trip", {"my.trip.CR2", "my.trip.xmp"}},
      {"solo.jpg", "solo", {"solo.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(familyStemOf(c.name, names), c.stem);
    const auto at = static_cast<std::size_t>(std::find(names.begin(), names.end(), c.name) - names.begin());
    std::vector<std::string> group;
    for (std::size_t i : sameStemGroup(names, at)) {
      group.push_back(names[i]);
    }
    EXPECT_EQ(group, c.group);
  }
}

// The offset is in seconds and is added to reach the wall clock: at(kT, 0, 3600) shows the same
// local time as at(kT + 3600), though the two instants are an hour apart.
TimePoint at(std::int64_t seconds, int nanos = 0, int offset = 0) {
  return TimePoint::fromUnix(seconds, nanos, offset);
}

// The true marks the member as filed, without which it cannot be a primary. An empty id stands for
// a file without a ContentIdentifier, which leaves names and dates to decide.
memberFacts still(std::string name, TimePoint date, std::string id = "") {
  return memberFacts{std::move(name), true, "image/jpeg", std::move(id), date};
}

memberFacts video(std::string name, TimePoint date, std::string id = "") {
  return memberFacts{std::move(name), true, "video/quicktime", std::move(id), date};
}

// Every sidecar carries the date 0, far from the kT of the media, so a rule that compared sidecar
// dates would break the cases below. Sidecars join by name.
memberFacts sidecar(std::string name) {
  return memberFacts{std::move(name), false, "", "", at(0)};
}

// Each wanted family is a primary's index in members followed by its companions' indices. The
// order of families counts too: the still's family comes before that of a video from another
// moment, and the original's before its edited copy's, even where their indices are higher. An
// empty list means that no member has a companion, since media left alone is not reported as a
// family.
TEST(ReadingFamilyTest, FamiliesFormByKindDateAndName) {
  constexpr std::int64_t kT = 1'600'000'000;
  using families = std::vector<std::pair<std::size_t, std::vector<std::size_t>>>;
  struct Case {
    std::string what;
    std::string stem;
    std::vector<memberFacts> members;
    families want;
  };
  // The date limits are tested on both sides. Two stills must agree in the whole second, so 0 and
  // 0.999 s pair and one second apart does not; a video may be 2 seconds off but not 3.
  // ContentIdentifiers present on both sides overrule dates either way. An iPhone's edit joins its
  // original by name, even 60 seconds later and without an identifier of its own.
  const Case cases[] = {
      {"sidecars of both styles, any case",
       "A",
       {sidecar("A.AAE"), still("A.jpg", at(kT)), sidecar("A.jpg.json"),
        sidecar("A.jpg.supplemental-metadata.json"), sidecar("A.jpg.xmp"), sidecar("A.THM"),
        sidecar("A.Xmp")},
       {{1, {0, 2, 3, 4, 5, 6}}}},
      {"a stem with dots", "my.trip", {still("my.trip.CR2", at(kT)), sidecar("my.trip.xmp")}, {{0, {1}}}},
      {"RAW + JPEG agreeing to the second; the first still is the primary",
       "IMG_1",
       {still("IMG_1.CR2", at(kT, 0)), still("IMG_1.JPG", at(kT, 999'000'000))},
       {{0, {1}}}},
      {"RAW + JPEG a second apart",
       "IMG_1",
       {still("IMG_1.CR2", at(kT)), still("IMG_1.JPG", at(kT + 1))},
       {}},
      {"RAW + JPEG with the same wall clock written at other offsets",
       "IMG_1",
       {still("IMG_1.CR2", at(kT, 0, 3600)), still("IMG_1.JPG", at(kT + 3600))},
       {{0, {1}}}},
      {"a Live Photo's video sorts first; the still is the primary",
       "IMG_2",
       {video("IMG_2.MOV", at(kT + 2)), still("IMG_2.jpg", at(kT))},
       {{1, {0}}}},
      {"a video 3 seconds off does not join",
       "IMG_2",
       {video("IMG_2.MOV", at(kT + 3)), still("IMG_2.jpg", at(kT))},
       {}},
      {"one ContentIdentifier joins whatever the dates",
       "IMG_3",
       {still("IMG_3.HEIC", at(kT), "X-1"), video("IMG_3.MOV", at(kT + 7200), "X-1")},
       {{0, {1}}}},
      {"two ContentIdentifiers keep apart whatever the dates",
       "IMG_3",
       {still("IMG_3.HEIC", at(kT), "X-1"), video("IMG_3.MOV", at(kT), "X-2")},
       {}},
      {"a video of another moment keeps its own sidecar; the stem's sidecar goes with the still",
       "V",
       {video("V.mov", at(kT + 86400)), sidecar("V.mov.xmp"), still("V.png", at(kT)), sidecar("V.xmp")},
       {{2, {3}}, {0, {1}}}},
      {"only a video: it is the primary", "V", {video("V.mp4", at(kT)), sidecar("V.mp4.xmp")}, {{0, {1}}}},
      {"a sidecar named after a companion goes with the family",
       "R",
       {still("R.CR2", at(kT)), still("R.JPG", at(kT)), sidecar("R.JPG.xmp")},
       {{0, {1, 2}}}},
      {"orphan sidecars", "O", {sidecar("O.xmp"), sidecar("O.jpg.xmp")}, {}},
      {"a media file that is not filed is no primary",
       "N",
       {memberFacts{"N.avi", false, "video/x-msvideo", "", at(kT)}, sidecar("N.avi.xmp"), sidecar("N.xmp")},
       {}},
      {"an iPhone's edit and adjustments join their original's family",
       "IMG_0001",
       {sidecar("IMG_0001.AAE"), still("IMG_0001.HEIC", at(kT), "L-1"), video("IMG_0001.MOV", at(kT), "L-1"),
        still("IMG_E0001.HEIC", at(kT + 60)), video("IMG_E0001.MOV", at(kT + 60), "L-1"),
        sidecar("IMG_O0001.AAE")},
       {{1, {0, 2, 3, 4, 5}}}},
      {"an edit joins an original alone",
       "IMG_0001",
       {still("IMG_0001.JPG", at(kT)), still("IMG_E0001.JPG", at(kT + 9))},
       {{0, {1}}}},
      {"an edit without its original's media forms a family of its own",
       "IMG_0001",
       {sidecar("IMG_0001.AAE"), still("IMG_E0001.HEIC", at(kT), "L-1"),
        video("IMG_E0001.MOV", at(kT), "L-1")},
       {{1, {2}}}},
      {"darktable's duplicates' sidecars go with their NEF",
       "DSC_0001",
       {still("DSC_0001.NEF", at(kT)), sidecar("DSC_0001.NEF.xmp"), sidecar("DSC_0001_01.NEF.xmp"),
        sidecar("DSC_0001_02.NEF.xmp")},
       {{0, {1, 2, 3}}}},
      {"a Takeout JSON with a moved counter",
       "IMG_1234(1)",
       {still("IMG_1234(1).JPG", at(kT)), sidecar("IMG_1234.JPG(1).json")},
       {{0, {1}}}},
      {"an edited copy is a family of its own",
       "photo",
       {still("photo-edited.jpg", at(kT + 5)), sidecar("photo-edited.jpg.xmp"), still("photo.jpg", at(kT)),
        sidecar("photo.jpg.json")},
       {{2, {3}}, {0, {1}}}},
      {"a thumbnail named as a sidecar is never the primary",
       "T",
       {still("T.THM", at(kT)), sidecar("T.xmp")},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    families got;
    for (const family& f : formFamilies(c.stem, c.members)) {
      got.emplace_back(f.primary, f.companions);
    }
    // This compares order as well as content, so both the sequence of families and the ascending
    // companion indices are part of what is checked.
    EXPECT_EQ(got, c.want);
  }
}

TEST(ReadingFamilyTest, ALivePhotoVideoWrittenInUtcPairsWithAStillWrittenInLocalTime) {
  // Berlin is two hours ahead of UTC on this date, and the 7200 seconds below rely on it. With
  // another zone the first expectation would not hold.
  testing::ScopedEnv tz("TZ", "Europe/Berlin");
  constexpr std::int64_t kNoon = 1'600'000'000;  // 2020-09-13 12:26:40 UTC, 14:26:40 in Berlin
  const memberFacts heic = still("IMG_4.HEIC", at(kNoon + 7200));  // the wall clock written, read as UTC
  // Moved to local time the video is at kNoon + 7201, one second from the still.
  EXPECT_TRUE(isLivePhotoPair(heic, video("IMG_4.MOV", at(kNoon + 1))));
  // Here the video's time already matches the still as written, so a pair is found without any
  // shift.
  EXPECT_TRUE(isLivePhotoPair(heic, video("IMG_4.MOV", at(kNoon + 7201))));
  // An hour off under both readings: 3600 seconds early as written, 3600 late once shifted.
  // Neither may match, so not every whole-hour difference is accepted.
  EXPECT_FALSE(isLivePhotoPair(heic, video("IMG_4.MOV", at(kNoon + 3600))));
  // Shifted, this is kNoon + 7197, three seconds from the still and just past the two that are
  // allowed.
  EXPECT_FALSE(isLivePhotoPair(heic, video("IMG_4.MOV", at(kNoon - 3))));
}

TEST(ReadingFamilyTest, TakeoutTimestamps) {
  EXPECT_EQ(takeoutTimestamp(R"({"photoTakenTime":{"timestamp":"1600000000","formatted":"x"}})"),
            1'600'000'000);
  // The timestamp may also be a bare JSON number, and a negative one, before 1970, is a valid
  // result. Failure is therefore told by nullopt and not by a special number.
  EXPECT_EQ(takeoutTimestamp(R"({"photoTakenTime":{"timestamp":-5}})"), -5);
  for (const char* text :
       {"", "[]", "{}", R"({"photoTakenTime":"1"})", R"({"photoTakenTime":{"timestamp":"1x"}})",
        R"({"photoTakenTime":{"timestamp":""}})", R"({"creationTime":{"timestamp":"1"}})"}) {
    SCOPED_TRACE(text);
    // Digits followed by other text are refused whole rather than read up to the "x", and
    // creationTime does not stand in for a missing photoTakenTime. Empty text and JSON of the
    // wrong shape give nullopt as well.
    EXPECT_EQ(takeoutTimestamp(text), std::nullopt);
  }
}

}  // namespace
}  // namespace zarn
