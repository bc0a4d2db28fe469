/*
 * Checks toUpperUnicode and toLowerUnicode against a table of UTF-8 strings, running both
 * functions on the same input in each row. The rows concentrate on characters whose mapping is
 * missing, one-way or different from the full one.
 */
#include "util/unicode.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

// Simple case mapping as UnicodeData.txt gives it: one character for one,
// without context, locale or the multi-character mappings of SpecialCasing.
TEST(UnicodeTest, CaseMappingIsTheSimpleOne) {
  struct caseRow {
    const char* what;
    const char* text;
    // In the invalid row, FF and the cut-off C3 each become their own U+FFFD, bytes EF BF BD.
    const char* upper;
    // Results can be shorter than the input: the Kelvin sign goes from three bytes to one.
    const char* lower;
  } rows[] = {
      {"ß has no upper-case mapping", "\xC3\x9F", "\xC3\x9F", "\xC3\x9F"},
      {"ẞ lower-cases to ß", "\xE1\xBA\x9E", "\xE1\xBA\x9E", "\xC3\x9F"},
      {"title-case ǅ", "\xC7\x85", "\xC7\x84", "\xC7\x86"},
      {"final sigma", "\xCF\x82", "\xCE\xA3", "\xCF\x82"},
      {"sigma, no final-sigma rule", "\xCE\xA3\xCE\xA3", "\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},
      {"dotless ı", "\xC4\xB1", "I", "\xC4\xB1"},
      {"İ lower-cases to a plain i", "\xC4\xB0", "\xC4\xB0", "i"},
      {"long ſ", "\xC5\xBF", "S", "\xC5\xBF"},
      {"Kelvin sign", "\xE2\x84\xAA", "\xE2\x84\xAA", "k"},
      {"ŉ has only a full mapping", "\xC5\x89", "\xC5\x89", "\xC5\x89"},
      {"ligature ﬁ", "\xEF\xAC\x81", "\xEF\xAC\x81", "\xEF\xAC\x81"},
      {"ΐ", "\xCE\x90", "\xCE\x90", "\xCE\x90"},
      {"ᾀ upper-cases to title-case ᾈ", "\xE1\xBE\x80", "\xE1\xBE\x88", "\xE1\xBE\x80"},
      {"ᾈ", "\xE1\xBE\x88", "\xE1\xBE\x88", "\xE1\xBE\x80"},
      {"Straße", "Stra\u00DFe", "STRA\u00DFE", "stra\u00DFe"},
      {"invalid bytes", "a\xFF\xC3", "A\xEF\xBF\xBD\xEF\xBF\xBD", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(toUpperUnicode(row.text), row.upper);
    EXPECT_EQ(toLowerUnicode(row.text), row.lower);
  }
}

}  // namespace
}  // namespace zarn
