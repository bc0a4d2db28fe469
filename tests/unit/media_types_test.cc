/*
 * Checks how a MediaTypeList decides whether a MIME type is filed. A type from addType must match
 * as a whole, a family from addFamily matches as a prefix with something after it, and one match
 * of either kind is enough. Case is ignored on both sides.
 */
#include "media/media_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn {
namespace {

// The empty string is asked as well, so that a file without a known type is not filed by accident.
TEST(MediaTypesTest, AnEmptyListFilesNothing) {
  const MediaTypeList list;
  EXPECT_TRUE(list.empty());
  for (const char* mimeType : {"image/heic", "video/quicktime", "image/jpeg", ""}) {
    SCOPED_TRACE(mimeType);
    EXPECT_FALSE(list.matches(mimeType));
  }
}

// A listed image/heic does not cover image/heic-sequence, and the family image/ covers neither
// "image/" itself nor "image".
TEST(MediaTypesTest, ListedTypesAndFamiliesMatchInAnyCase) {
  struct Case {
    std::vector<std::string> types;
    std::vector<std::string> families;
    const char* mimeType;
    bool filed;
  };
  const Case cases[] = {
      {{"image/heic"}, {}, "image/heic", true},
      {{"image/heic"}, {}, "IMAGE/HEIC", true},
      {{"Image/HEIC"}, {}, "image/heic", true},
      {{"image/heic"}, {}, "image/heif", false},
      {{"image/heic"}, {}, "image/heic-sequence", false},
      {{"image/heic"}, {}, "image/", false},
      {{"image/heic", "video/quicktime"}, {}, "video/quicktime", true},
      {{}, {"image/"}, "image/x-canon-cr2", true},
      {{}, {"image/"}, "IMAGE/PNG", true},
      {{}, {"Image/"}, "image/png", true},
      {{}, {"image/"}, "video/quicktime", false},
      {{}, {"image/"}, "image/", false},
      {{}, {"image/"}, "image", false},
      {{}, {"video/"}, "video/quicktime", true},
      {{}, {"image/", "video/"}, "video/x-msvideo", true},
      {{}, {"image/", "video/"}, "application/octet-stream", false},
      {{}, {"image/", "video/"}, "text/plain", false},
      {{}, {"image/", "video/"}, "", false},
      {{"image/heic"}, {"image/"}, "image/gif", true},
      {{"image/heic"}, {"video/"}, "image/gif", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.types) + " " + testing::PrintToString(c.families) + " / " +
                 c.mimeType);
    MediaTypeList list;
    for (const std::string& type : c.types) {
      list.addType(type);
    }
    for (const std::string& family : c.families) {
      list.addFamily(family);
    }
    // Each case adds at least one entry, so a list holding only families must count as filled too.
    EXPECT_FALSE(list.empty());
    EXPECT_EQ(list.matches(c.mimeType), c.filed);
  }
}

}  // namespace
}  // namespace zarn
