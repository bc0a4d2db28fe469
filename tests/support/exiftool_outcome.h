#pragma once

// How the tests of exiftool's answers compare an outcome: decoded tags or a
// failure, as one text.

#include <string>

#include <gtest/gtest.h>

#include "media/exiftool_json.h"

namespace zarn::testing {

// "tags:" and the compact JSON of the tags, or the error text.
inline std::string outcome(const Result<ExiftoolJSONResponse>& result) {
  return result ? "tags:" + result->dump() : result.error().message();
}

// An expected text ending in " - " need only begin the actual one.
inline void expectOutcome(const Result<ExiftoolJSONResponse>& result, const std::string& expected) {
  const std::string actual = outcome(result);
  if (expected.ends_with(" - ")) {
    EXPECT_TRUE(actual.starts_with(expected)) << actual;
  } else {
    EXPECT_EQ(actual, expected);
  }
}

}  // namespace zarn::testing
