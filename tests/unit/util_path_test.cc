/*
 * Compares path functions with tables of expected strings: cleaning, joining, and taking the
 * directory, extension or last element. The paths are plain text and need not exist.
 */
#include "util/path.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

struct pathCase {
  const char* input;
  const char* expected;
};

// A ".." removes the element before it. With none left it stays in a relative path and vanishes at
// the root: "a/../.." gives "..", "/a/../../b" gives "/b".
TEST(PathTest, CleanPath) {
  const pathCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/", "a/b"},
      {"./photos/", "photos"},
      {"a/../b", "b"},
      {"a/b/..", "a"},
      {"..", ".."},
      {"../..", "../.."},
      {"../a/..", ".."},
      {"a/../..", ".."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"./", "."},
      {"abc/def/../../..", ".."},
      {"/./a//b/", "/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(cleanPath(c.input), c.expected);
    EXPECT_EQ(cleanPath(cleanPath(c.input)), c.expected) << "cleaning is idempotent";
  }
}

// Empty parts are skipped and the result is cleaned, but nothing to join stays "", where
// cleanPath("") gives ".".
TEST(PathTest, JoinPath) {
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({"", "a.jpg"}), "a.jpg");
  EXPECT_EQ(joinPath({".", "a.jpg"}), "a.jpg");
  EXPECT_EQ(joinPath({"./photos/", "a.jpg"}), "photos/a.jpg");
  EXPECT_EQ(joinPath({"/photos", "a.jpg"}), "/photos/a.jpg");
  EXPECT_EQ(joinPath({"/archive/2024/03", "../x"}), "/archive/2024/x");
  EXPECT_EQ(joinPath({"/", "a"}), "/a");
}

// Only what follows the last slash is cut off, so "/a/b/" keeps both elements.
TEST(PathTest, DirPart) {
  const pathCase cases[] = {
      {"a", "."}, {"/a", "/"}, {"/a/b", "/a"}, {"a/b/c.jpg", "a/b"}, {"a//b", "a"}, {"/a/b/", "/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(dirPart(c.input), c.expected);
  }
}

// The extension runs from the last dot of the last element: the dot in "/src/a.b/IMG" belongs to a
// directory, while a leading dot counts.
TEST(PathTest, ExtensionOf) {
  const pathCase cases[] = {
      {"/src/IMG_1.JPG", ".JPG"}, {"/src/clip.tar.mp4", ".mp4"},
      {"/src/a.b/IMG", ""},       {"a.", "."},
      {".profile", ".profile"},   {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(extensionOf(c.input), c.expected);
  }
}

// Trailing slashes are dropped first, so "a/b/" gives "b" rather than an empty name.
TEST(PathTest, BaseName) {
  const pathCase cases[] = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"a", "a"}, {"./x.jpg", "x.jpg"}, {"a/b/", "b"}, {"/a/.b", ".b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(baseName(c.input), c.expected);
  }
}

}  // namespace
}  // namespace zarn
