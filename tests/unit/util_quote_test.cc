#include "util/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn {
namespace {

TEST(UtilQuoteTest, EscapesLikeTheMessagesExpect) {
  struct quoteCase {
    std::string input;
    std::string expected;
  };
  const quoteCase cases[] = {
      {"", R"("")"},
      {"1.5", R"("1.5")"},
      {"plain text ~!", R"("plain text ~!")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"'single'", R"("'single'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // Bytes that are not valid UTF-8, one escape per byte.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong encoding
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // an encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      // Printable characters beyond ASCII stay as they are.
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},                // été
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // 日本
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // U+1F600, a symbol
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // U+FFFD itself is a symbol
      {"e\xcc\x81", "\"e\xcc\x81\""},                                // a combining mark
      // Non-printable characters beyond ASCII.
      {"\xc2\x85", R"("\u0085")"},              // a C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space: only the ASCII space prints
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero width space (format)
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // a noncharacter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(quote(c.input), c.expected);
  }
}

}  // namespace
}  // namespace zarn
