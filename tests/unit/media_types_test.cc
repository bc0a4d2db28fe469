/*
 * Checks how a comma-separated list of media types is parsed and matched. MediaTypeList::parse
 * gives either a list, which may be empty, or an error text that quotes the whole value; matches
 * is then asked about single MIME types.
 */
#include "media/media_types.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn {
namespace {

TEST(MediaTypesTest, UnsetOrEmptyListsNothing) {
  // The null pointer stands for an unset variable. The cast gives both elements one type, which
  // the braced list needs.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    auto list = MediaTypeList::parse(value);
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
    EXPECT_FALSE(list->matches("image/heic"));
  }
}

TEST(MediaTypesTest, ListedTypesAndFamiliesMatchInAnyCase) {
  struct Case {
    const char* value;
    const char* mimeType;
    bool filed;
  };
  // Blanks around an entry are dropped, and "all" means the image and video families, not every
  // type. A family needs something after the slash, so "image/" is not matched even by "all".
  const Case cases[] = {
      {"image/heic", "image/heic", true},
      {"image/heic", "IMAGE/HEIC", true},
      {"Image/HEIC", "image/heic", true},
      {"image/heic", "image/heif", false},
      {"image/heic", "image/heic-sequence", false},
      {"image/heic,video/quicktime", "video/quicktime", true},
      {" image/heic , video/quicktime ", "video/quicktime", true},
      {"image/*", "image/x-canon-cr2", true},
      {"image/*", "video/quicktime", false},
      {"video/*", "video/quicktime", true},
      {"all", "image/png", true},
      {"ALL", "video/x-msvideo", true},
      {"all", "application/octet-stream", false},
      {"all", "text/plain", false},
      {"all", "image/", false},
      {"all", "", false},
      {"image/heic,image/*", "image/gif", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " / " + c.mimeType);
    auto list = MediaTypeList::parse(c.value);
    ASSERT_TRUE(list.has_value()) << list.error();
    EXPECT_FALSE(list->empty());
    EXPECT_EQ(list->matches(c.mimeType), c.filed);
  }
}

TEST(MediaTypesTest, AnythingElseIsRefusedNamingTheValue) {
  // One bad entry refuses the whole value, even beside a good one as in "image/heic,". A single
  // blank is refused too, although the empty string is accepted as an empty list.
  for (const char* value : {",", "image/heic,", ",image/heic", "image/heic,,video/mp4", " ", "heic", "image",
                            "image/", "application/pdf", "text/*", "*/*", "image/he ic", "image/*x", "all,",
                            "image/heic;q=1", "audio/mpeg"}) {
    SCOPED_TRACE(value);
    auto list = MediaTypeList::parse(value);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error(), "ZARN_TYPES=\"" + std::string(value) +
                                "\": want media types such as image/heic, families image/* or video/*, "
                                "or all, separated by commas");
  }
}

}  // namespace
}  // namespace zarn
