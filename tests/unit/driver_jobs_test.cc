/*
 * Checks the parsers for the number of jobs and for the stay-open switch as declared by
 * driver/jobs.h. The tables match those in driver_environment_test.cc, so a change to the accepted
 * values or the error texts has to be made in both.
 */
#include "driver/jobs.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn {
namespace {

TEST(DriverJobsTest, AcceptedValues) {
  struct Case {
    const char* value;
    std::size_t cpus;
    std::size_t want;
  };
  // An explicit number is not bound by the processors, so 4 stays 4 on a single one; auto follows
  // them up to the limit of 256.
  const Case cases[] = {
      {nullptr, 8, 1}, {"", 8, 1},          {"1", 8, 1},     {"4", 1, 4},
      {"007", 8, 7},   {"256", 8, 256},     {"257", 8, 256}, {"99999999999999999999999", 8, 256},
      {"auto", 2, 2},  {"auto", 1000, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    auto jobs = parseJobs(c.value, c.cpus);
    ASSERT_TRUE(jobs.has_value()) << jobs.error();
    EXPECT_EQ(*jobs, c.want);
  }
}

TEST(DriverJobsTest, RefusedValuesNameTheVariableAndTheValue) {
  // Zero is refused however many digits it has, and so are signs, spaces and other number formats.
  for (const char* value :
       {"0", "000", "-1", "+2", " 2", "2 ", "2.5", "0x10", "Auto", "auto ", "many", "1e3"}) {
    SCOPED_TRACE(value);
    auto jobs = parseJobs(value, 8);
    ASSERT_FALSE(jobs.has_value());
    EXPECT_EQ(jobs.error(), std::string("ZARN_JOBS=\"") + value + "\": want a positive whole number or auto");
  }
  EXPECT_EQ(parseJobs("\x1b[2J", 8).error(), "ZARN_JOBS=\"\\x1b[2J\": want a positive whole number or auto");
}

TEST(DriverJobsTest, StayOpenValues) {
  for (auto [value, want] :
       {std::pair<const char*, bool>{nullptr, false}, {"", false}, {"0", false}, {"1", true}}) {
    SCOPED_TRACE(value != nullptr ? value : "(unset)");
    auto stayOpen = parseStayOpen(value);
    ASSERT_TRUE(stayOpen.has_value()) << stayOpen.error();
    EXPECT_EQ(*stayOpen, want);
  }
  // Only the single characters 0 and 1 are accepted, so 01 is refused although its number would be
  // 1.
  for (const char* value : {"2", "01", " 1", "1 ", "true", "yes", "on", "-1"}) {
    SCOPED_TRACE(value);
    auto stayOpen = parseStayOpen(value);
    ASSERT_FALSE(stayOpen.has_value());
    EXPECT_EQ(stayOpen.error(), std::string("ZARN_STAY_OPEN=\"") + value + "\": want 0 or 1");
  }
}

}  // namespace
}  // namespace zarn
