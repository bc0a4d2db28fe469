/*
 * Checks how one directory's file names are matched into families by name, and how a companion is
 * renamed to follow its primary into the archive. isTakeoutJsonOf is tried first as a plain yes or
 * no between a photo and a JSON name. The same forms return in a mixed listing, where familyStemOf
 * gives a name's stem and sameStemGroup the indices of the names that share it. companionName
 * comes last, on pairs that such groups hold. Inputs and expected results are literal strings in
 * tables, so a new naming rule is covered by adding rows.
 */
#include "reading/family_names.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarn {
namespace {

constexpr char kScreenshot[] = "Screenshot_2024-08-31-00-53-48-647_com.snapchat.android.jpg";
// The part before ".json" is exactly 46 characters, so the cut falls inside the photo's stem and
// even ".jpg" is lost. Matching has to work from the beginning of the photo's name here, not from
// its extension.
constexpr char kScreenshotJson[] = "Screenshot_2024-08-31-00-53-48-647_com.snapcha.json";
// Three accented letters take two bytes each in UTF-8, so the name up to and including the dot
// before "jpg" is 46 characters but 49 bytes. A cut at 46 bytes would end at "enfan", which the
// table lists as no match.
constexpr char kSummer[] = "\xc3\x89t\xc3\xa9_\xc3\xa0_la_plage_de_Saint-Malo_avec_les_enfants.jpg";

// Takeout's JSON names as the exporter writes them, and near misses.
TEST(ReadingFamilyNamesTest, TakeoutJsonNames) {
  struct Case {
    std::string photo;
    std::string json;
    bool matches;
  };
  // The cut is exact, not a loose prefix match. "MVIMG_20191230_232926.jpg" has 25 characters and
  // ".supplemental-metadata" 22, together 47, so one letter goes; dropping two is refused.
  // "IMG_1234.JPG" needs only 34, so its shortened form is refused. A counter uses up part of the
  // 46: the screenshot keeps 43 characters plus "(1)". Case may differ in the extension and in
  // ".json", but not in the stem.
  const Case cases[] = {
      {"IMG_1234.JPG", "IMG_1234.JPG.json", true},
      {"IMG_1234.JPG", "IMG_1234.JPG.supplemental-metadata.json", true},
      {"IMG_1234.JPG", "IMG_1234.jpg.JSON", true},
      {"IMG_1234.JPG", "img_1234.JPG.json", false},
      {"IMG_1234.JPG", "IMG_1234.json", false},
      // A cut only where the whole name is longer than 46 characters.
      {"IMG_1234.JPG", "IMG_1234.JPG.supp.json", false},
      {"IMG_1234.JPG", "IMG_1234.JPG(1).json", false},
      // The photo's duplicate counter moves behind the extension or supplemental-metadata.
      {"IMG_1234(1).JPG", "IMG_1234.JPG(1).json", true},
      {"IMG_1234(1).JPG", "IMG_1234(1).JPG.json", true},
      {"Scan35(1).jpg", "Scan35.jpg.supplemental-metadata(1).json", true},
      {"IMG_1234(1).JPG", "IMG_1234.JPG(2).json", false},
      {"IMG_1234(1).JPG", "IMG_1234.JPG.json", false},
      {"IMG_1234(12).JPG", "IMG_1234.JPG(12).json", true},
      // Cut so that 46 characters come before ".json".
      {"MVIMG_20191230_232926.jpg", "MVIMG_20191230_232926.jpg.supplemental-metadat.json", true},
      {"MVIMG_20191230_232926.jpg", "MVIMG_20191230_232926.jpg.supplemental-metadata.json", true},
      {"MVIMG_20191230_232926.jpg", "MVIMG_20191230_232926.jpg.supplemental-metada.json", false},
      {"PXL_20230518_1030051870.MP.jpg", "PXL_20230518_1030051870.MP.jpg.supplemental-me.json", true},
      {"PXL_20230518_103005187_NIGHT.PORTRAIT.jpg", "PXL_20230518_103005187_NIGHT.PORTRAIT.jpg.supp.json",
       true},
      {kScreenshot, kScreenshotJson, true},
      {kScreenshot, "Screenshot_2024-08-31-00-53-48-647_com.snapch.json", false},
      {"Screenshot_2024-08-31-00-53-48-647_com.snapchat.android(1).jpg",
       "Screenshot_2024-08-31-00-53-48-647_com.snap(1).json", true},
      // Characters, not bytes.
      {kSummer, "\xc3\x89t\xc3\xa9_\xc3\xa0_la_plage_de_Saint-Malo_avec_les_enfants..json", true},
      {kSummer, "\xc3\x89t\xc3\xa9_\xc3\xa0_la_plage_de_Saint-Malo_avec_les_enfan.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.photo + " / " + c.json);
    EXPECT_EQ(isTakeoutJsonOf(c.photo, c.json), c.matches);
  }
}

// One directory's names, and the group each of them finds.
TEST(ReadingFamilyNamesTest, NamesThatDoNotShareTheStemGroupWithTheirFamily) {
  // Near misses sit beside the real families on purpose: IMG_E0002 has no IMG_0002 to join,
  // IMG_E00003 has five digits and must stay apart although IMG_00003.HEIC is there, and
  // "lonely-edited.jpg" has no original.
  std::vector<std::string> names = {
      "DSC_0001.NEF",
      "DSC_0001.NEF.xmp",
      "DSC_0001_01.NEF.xmp",
      "DSC_0001_1.NEF.xmp",
      "DSC_0001_100.NEF.xmp",
      "DSC_0001_01.xmp",
      "IMG_0001.AAE",
      "IMG_0001.HEIC",
      "IMG_0001.MOV",
      "IMG_E0001.HEIC",
      "IMG_E0001.MOV",
      "IMG_O0001.AAE",
      "IMG_E0002.HEIC",
      "IMG_E0002.MOV",
      "IMG_E00003.HEIC",
      "IMG_00003.HEIC",
      "IMG_1234(1).JPG",
      "IMG_1234-edited.JPG",
      "IMG_1234.JPG",
      "IMG_1234.JPG(1).json",
      "IMG_1234.JPG.json",
      "Scan35(1).jpg",
      "Scan35.jpg",
      "Scan35.jpg.supplemental-metadata(1).json",
      "Scan35.jpg.supplemental-metadata.json",
      kScreenshot,
      kScreenshotJson,
      "MVIMG_20191230_232926.jpg",
      "MVIMG_20191230_232926.jpg.supplemental-metadat.json",
      "foto-bearbeitet.jpg",
      "foto.jpg",
      "foto.jpg.json",
      "lonely-edited.jpg",
  };
  // The list above is not fully in byte order. The expected groups are written in sorted order,
  // for instance the screenshot's JSON before its photo because "." sorts before "t", and they are
  // compared element by element.
  std::sort(names.begin(), names.end());
  struct Case {
    std::string name;
    std::string stem;
    std::vector<std::string> group;
  };
  const std::vector<std::string> iphone = {"IMG_0001.AAE",   "IMG_0001.HEIC", "IMG_0001.MOV",
                                           "IMG_E0001.HEIC", "IMG_E0001.MOV", "IMG_O0001.AAE"};
  // DSC_0001_1.NEF.xmp and DSC_0001_01.xmp are left out: the first has a one-digit duplicate
  // number, the second lacks the NEF extension.
  const std::vector<std::string> darktable = {"DSC_0001.NEF", "DSC_0001.NEF.xmp", "DSC_0001_01.NEF.xmp",
                                              "DSC_0001_100.NEF.xmp"};
  // The "(1)" photo and its JSON are absent because the counter belongs to the stem, which makes
  // them the separate group IMG_1234(1).
  const std::vector<std::string> edited = {"IMG_1234-edited.JPG", "IMG_1234.JPG", "IMG_1234.JPG.json"};
  const Case cases[] = {
      // darktable's duplicates: two digits or more, and the primary's extension.
      {"DSC_0001_01.NEF.xmp", "DSC_0001", darktable},
      {"DSC_0001.NEF", "DSC_0001", darktable},
      {"DSC_0001_1.NEF.xmp", "DSC_0001_1.NEF", {"DSC_0001_1.NEF.xmp"}},
      {"DSC_0001_01.xmp", "DSC_0001_01", {"DSC_0001_01.xmp"}},
      // An iPhone's edit and adjustments with their original; without it on their own.
      {"IMG_0001.HEIC", "IMG_0001", iphone},
      {"IMG_E0001.MOV", "IMG_0001", iphone},
      {"IMG_O0001.AAE", "IMG_0001", iphone},
      {"IMG_E0002.HEIC", "IMG_E0002", {"IMG_E0002.HEIC", "IMG_E0002.MOV"}},
      {"IMG_E00003.HEIC", "IMG_E00003", {"IMG_E00003.HEIC"}},
      // Takeout's counters and cuts; an edited copy in its original's group.
      {"IMG_1234(1).JPG", "IMG_1234(1)", {"IMG_1234(1).JPG", "IMG_1234.JPG(1).json"}},
      {"IMG_1234.JPG(1).json", "IMG_1234(1)", {"IMG_1234(1).JPG", "IMG_1234.JPG(1).json"}},
      {"IMG_1234-edited.JPG", "IMG_1234", edited},
      {"IMG_1234.JPG.json", "IMG_1234", edited},
      {"Scan35.jpg.supplemental-metadata(1).json",
       "Scan35(1)",
       {"Scan35(1).jpg", "Scan35.jpg.supplemental-metadata(1).json"}},
      {"Scan35.jpg", "Scan35", {"Scan35.jpg", "Scan35.jpg.supplemental-metadata.json"}},
      {kScreenshot,
       "Screenshot_2024-08-31-00-53-48-647_com.snapchat.android",
       {kScreenshotJson, kScreenshot}},
      {kScreenshotJson,
       "Screenshot_2024-08-31-00-53-48-647_com.snapchat.android",
       {kScreenshotJson, kScreenshot}},
      {"MVIMG_20191230_232926.jpg",
       "MVIMG_20191230_232926",
       {"MVIMG_20191230_232926.jpg", "MVIMG_20191230_232926.jpg.supplemental-metadat.json"}},
      {"foto-bearbeitet.jpg", "foto", {"foto-bearbeitet.jpg", "foto.jpg", "foto.jpg.json"}},
      {"lonely-edited.jpg", "lonely-edited", {"lonely-edited.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(familyStemOf(c.name, names), c.stem);
    // sameStemGroup takes a position in the list rather than a name. A name missing from the list
    // gives names.size(), which the assertion below stops before it is used as an index.
    const auto at = static_cast<std::size_t>(std::find(names.begin(), names.end(), c.name) - names.begin());
    ASSERT_LT(at, names.size());
    std::vector<std::string> group;
    for (std::size_t i : sameStemGroup(names, at)) {
      group.push_back(names[i]);
    }
    EXPECT_EQ(group, c.group);
  }
  // Every name is in exactly one group, whichever of its names asks.
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::vector<std::size_t> group = sameStemGroup(names, i);
    // Together with the check below this proves a partition: if two groups shared a name, both
    // would have to equal that name's group, so groups are either identical or disjoint.
    EXPECT_NE(std::find(group.begin(), group.end(), i), group.end());
    for (std::size_t j : group) {
      EXPECT_EQ(sameStemGroup(names, j), group) << names[j];
    }
  }
}

// The sequence number goes between the two halves of the result: baseIn turns the family's base
// into the companion's base, and suffix is what follows the number. For DSC_0001_01.NEF.xmp the
// suffix is "_01.NEF.xmp", so darktable's duplicate number lands after "_001".
TEST(ReadingFamilyNamesTest, ACompanionIsNamedAfterThePrimarysFinalName) {
  struct Case {
    std::string primary;
    std::string companion;
    std::string base;  // the family's base in the archive
    std::string name;  // the companion's name there at _001
  };
  // The base may differ from the primary's own stem, so nothing can be copied straight from the
  // companion's old name. An edit's letter is placed in the last path component, after "IMG_" in
  // whatever case the base has it. A moved counter is dropped from the suffix because the base
  // already holds it, and the screenshot's JSON gets back the ".jpg" that the cut removed, while a
  // cut "supplemental-metadat" stays as it is.
  const Case cases[] = {
      {"IMG_1.CR2", "IMG_1.xmp", "a/IMG_1", "a/IMG_1_001.xmp"},
      {"IMG_1.CR2", "IMG_1.CR2.xmp", "a/2024-03", "a/2024-03_001.CR2.xmp"},
      {"DSC_0001.NEF", "DSC_0001_01.NEF.xmp", "a/DSC_0001", "a/DSC_0001_001_01.NEF.xmp"},
      {"IMG_0001.HEIC", "IMG_E0001.HEIC", "a/IMG_0001", "a/IMG_E0001_001.HEIC"},
      {"IMG_0001.HEIC", "IMG_E0001.MOV", "IMG_0001", "IMG_E0001_001.MOV"},
      {"IMG_0001.HEIC", "IMG_O0001.AAE", "a/img_0001", "a/img_O0001_001.AAE"},
      // A template that names the file keeps no "IMG_": the letter goes in front.
      {"IMG_0001.HEIC", "IMG_E0001.HEIC", "a/2024-03", "a/E2024-03_001.HEIC"},
      // Takeout's other forms take the form that follows the primary's whole name.
      {"IMG_1234(1).JPG", "IMG_1234.JPG(1).json", "a/IMG_1234(1)", "a/IMG_1234(1)_001.JPG.json"},
      {"Scan35(1).jpg", "Scan35.jpg.supplemental-metadata(1).json", "a/Scan35(1)",
       "a/Scan35(1)_001.jpg.supplemental-metadata.json"},
      {kScreenshot, kScreenshotJson, "a/Screenshot_2024-08-31-00-53-48-647_com.snapchat.android",
       "a/Screenshot_2024-08-31-00-53-48-647_com.snapchat.android_001.jpg.json"},
      {"MVIMG_20191230_232926.jpg", "MVIMG_20191230_232926.jpg.supplemental-metadat.json",
       "a/MVIMG_20191230_232926", "a/MVIMG_20191230_232926_001.jpg.supplemental-metadat.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.primary + " / " + c.companion);
    const archiveName name = companionName(c.primary, c.companion);
    // For IMG_E0001.HEIC, baseIn("a/IMG_0001") has to give "a/IMG_E0001" and the suffix ".HEIC",
    // which join to "a/IMG_E0001_001.HEIC".
    EXPECT_EQ(name.baseIn(c.base) + "_001" + name.suffix, c.name);
  }
}

}  // namespace
}  // namespace zarn
