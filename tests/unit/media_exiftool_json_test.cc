#include "media/exiftool_json.h"

#include <string>

#include <gtest/gtest.h>

#include "exiftool_outcome.h"

namespace zarn {
namespace {

using json = nlohmann::json;
using namespace std::string_literals;
using testing::expectOutcome;
using testing::outcome;

struct decodeCase {
  std::string output;
  std::string expected;
};

TEST(ExiftoolJsonTest, DecodeShapesAndKinds) {
  const decodeCase cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t\r ", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {"[{\"a\":", "unexpected end of JSON input"},
      {"[]", "no metadata returned"},
      {" null\n", "no metadata returned"},
      {"[null]", "tags:{}"},
      {"[null, {\"a\":\"b\"}]", "tags:{}"},
      {"[{\"a\":\"b\"}, {\"c\":\"d\"}]\n", "tags:{\"a\":\"b\"}"},
      // Every number is a double, integers too; nothing becomes text.
      {"[{\"n\":2023,\"u\":18446744073709551615,\"neg\":-7,\"f\":1.5e3,\"big\":"
       "123456789012345678901234567890}]",
       "tags:{\"big\":1.2345678901234568e+29,\"f\":1500.0,\"n\":2023.0,\"neg\":-7.0,\"u\":1."
       "8446744073709552e+19}"},
      {"[{\"t\":true,\"z\":null,\"l\":[1,\"x\",[false]],\"o\":{\"p\":{\"q\":\"r\"},\"e\":{}}}]",
       "tags:{\"l\":[1.0,\"x\",[false]],\"o\":{\"e\":{},\"p\":{\"q\":\"r\"}},\"t\":true,\"z\":null}"},
      // The later of two equal names wins, also over a nested value.
      {"[{\"a\":{\"x\":1},\"b\":1,\"a\":\"later\",\"b\":[2]}]", "tags:{\"a\":\"later\",\"b\":[2.0]}"},
      {"[{\"\\u00c9\":\"caf\\u00e9\"}]", "tags:{\"\xc3\x89\":\"caf\xc3\xa9\"}"},
      // Wrong kinds, at the top and in any element.
      {"{\"a\":\"b\"}", "type error: the top-level value is an object, not an array or null"},
      {"\"text\"", "type error: the top-level value is a string, not an array or null"},
      {"2023", "type error: the top-level value is a number, not an array or null"},
      {"true", "type error: the top-level value is a boolean, not an array or null"},
      {"[\"text\"]", "type error: element 0 of the array is a string, not an object or null"},
      {"[{\"a\":1}, 5]", "type error: element 1 of the array is a number, not an object or null"},
      {"[{}, null, [{}]]", "type error: element 2 of the array is an array, not an object or null"},
      // A number beyond the double range.
      {"[{\"a\":1e400}]", "number overflow parsing '1e400'"},
      {"[{\"a\":-1e400}]", "number overflow parsing '-1e400'"},
      // A syntax error anywhere decodes nothing, and wins over a wrong kind before
      // it. The reader's own words follow the " - ", so only the start is fixed.
      {"[{\"a\":\"b\"}] x", "parse error at line 1, column 13: syntax error while parsing value - "},
      {"[{\"a\":\"b\"}][]", "parse error at line 1, column 12: syntax error while parsing value - "},
      {"{\"a\":1} x", "parse error at line 1, column 9: syntax error while parsing value - "},
      {"[\"x\", {\"a\":tru}]", "parse error at line 1, column 15: syntax error while parsing value - "},
      {"[{\"a\":\"b\",}]", "parse error at line 1, column 11: syntax error while parsing object key - "},
      {"[{\"a\":\"\xff\"}]", "parse error at line 1, column 8: syntax error while parsing value - "},
      // Nothing but the four white-space characters may stand around the value:
      // not a NUL byte (anywhere outside a string), a byte-order mark or a comment.
      {"[{\"a\":\"b\"}]\n\0garbage"s, "parse error at line 2, column 1: syntax error while parsing value - "},
      {"{}\0"s, "parse error at line 1, column 3: syntax error while parsing value - "},
      {"\0"s, "parse error at line 1, column 1: syntax error while parsing value - "},
      {"[\0]"s,
       "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: "
       "'[<U+0000>'"},
      {"[{\"a\":\"\\\"\0\"}]"s, "parse error at line 1, column 10: syntax error while parsing value - "},
      {"[{\"a\":\"\\\\\"\0}]"s, "parse error at line 1, column 11: syntax error while parsing object - "},
      {"\xEF\xBB\xBF[{\"a\":\"b\"}]", "parse error at line 1, column 1: syntax error while parsing value - "},
      {"[{\"a\":\"\xEF\xBB\xBF\"}]", "tags:{\"a\":\"\xEF\xBB\xBF\"}"},  // inside a string it is a character
      {"/* */[{}]", "parse error at line 1, column 1: syntax error while parsing value - "},
      {"[{}] // x", "parse error at line 1, column 6: syntax error while parsing value - "},
      {"[{},]", "parse error at line 1, column 5: syntax error while parsing value - "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    expectOutcome(decodeExiftoolOutput(c.output), c.expected);
  }
  // Numbers stay numbers: a date written without quotes is no text.
  auto tags = decodeExiftoolOutput("[{\"DateTimeOriginal\":2023}]");
  ASSERT_TRUE(tags);
  EXPECT_TRUE((*tags)["DateTimeOriginal"].is_number_float());
}

TEST(ExiftoolJsonTest, DecodeSurvivesDeepNesting) {
  constexpr std::size_t kDeep = 1000000;
  const std::string open(kDeep, '[');
  const std::string close(kDeep, ']');
  EXPECT_EQ(outcome(decodeExiftoolOutput(open + close)),
            "type error: element 0 of the array is an array, not an object or null");

  // Deep values inside the first element are built without recursion.
  constexpr std::size_t kBuilt = 100000;
  const std::string open100k(kBuilt, '[');
  const std::string close100k(kBuilt, ']');
  EXPECT_EQ(outcome(decodeExiftoolOutput(open100k)), "unexpected end of JSON input");
  EXPECT_EQ(outcome(decodeExiftoolOutput("[{}, {\"a\":" + open100k + close100k + "}, 1]")),
            "type error: element 2 of the array is a number, not an object or null");
  auto deep = decodeExiftoolOutput("[{\"a\":" + std::string(kBuilt, '[') + "\"x\"" +
                                   std::string(kBuilt, ']') + ",\"b\":\"c\"}]");
  ASSERT_TRUE(deep) << deep.error().message();
  EXPECT_EQ((*deep)["b"], "c");
  const json* walk = &(*deep)["a"];
  std::size_t depth = 0;
  while (walk->is_array()) {
    ASSERT_EQ(walk->size(), 1u);
    walk = &(*walk)[0];
    ++depth;
  }
  EXPECT_EQ(depth, kBuilt);
  EXPECT_EQ(*walk, "x");
}

}  // namespace
}  // namespace zarn
