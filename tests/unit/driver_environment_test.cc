#include "driver/environment.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zarn {
namespace {

TEST(DriverEnvironmentTest, AcceptedValues) {
  struct Case {
    const char* value;
    std::size_t cpus;
    std::size_t want;
  };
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

TEST(DriverEnvironmentTest, RefusedValuesNameTheVariableAndTheValue) {
  for (const char* value :
       {"0", "000", "-1", "+2", " 2", "2 ", "2.5", "0x10", "Auto", "auto ", "many", "1e3"}) {
    SCOPED_TRACE(value);
    auto jobs = parseJobs(value, 8);
    ASSERT_FALSE(jobs.has_value());
    EXPECT_EQ(jobs.error(), std::string("ZARN_JOBS=\"") + value + "\": want a positive whole number or auto");
  }
  EXPECT_EQ(parseJobs("\x1b[2J", 8).error(), "ZARN_JOBS=\"\\x1b[2J\": want a positive whole number or auto");
}

TEST(DriverEnvironmentTest, SwitchValues) {
  using parser = std::expected<bool, std::string> (*)(const char*);
  for (auto [name, parse] : {std::pair<std::string, parser>{"ZARN_STAY_OPEN", parseStayOpen},
                             {"ZARN_COMPANIONS", parseCompanions}}) {
    SCOPED_TRACE(name);
    for (auto [value, want] :
         {std::pair<const char*, bool>{nullptr, false}, {"", false}, {"0", false}, {"1", true}}) {
      SCOPED_TRACE(value != nullptr ? value : "(unset)");
      auto on = parse(value);
      ASSERT_TRUE(on.has_value()) << on.error();
      EXPECT_EQ(*on, want);
    }
    for (const char* value : {"2", "01", " 1", "1 ", "true", "yes", "on", "-1"}) {
      SCOPED_TRACE(value);
      auto on = parse(value);
      ASSERT_FALSE(on.has_value());
      EXPECT_EQ(on.error(), name + "=\"" + value + "\": want 0 or 1");
    }
  }
}

// A lookup over a fixed set of variables; any other is unset.
environmentLookup fixed(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> const char* {
    auto it = values.find(name);
    return it == values.end() ? nullptr : it->second.c_str();
  };
}

TEST(DriverEnvironmentTest, EveryVariableIsReadIntoItsSetting) {
  auto unset = readEnvironment(fixed({}), 8);
  ASSERT_TRUE(unset.has_value()) << unset.error();
  EXPECT_EQ(unset->jobs, 1U);
  EXPECT_FALSE(unset->stayOpen);
  EXPECT_TRUE(unset->moreTypes.empty());
  EXPECT_FALSE(unset->companions);

  auto set = readEnvironment(fixed({{"ZARN_JOBS", "auto"},
                                    {"ZARN_STAY_OPEN", "1"},
                                    {"ZARN_TYPES", "image/*"},
                                    {"ZARN_COMPANIONS", "1"}}),
                             3);
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(set->jobs, 3U);
  EXPECT_TRUE(set->stayOpen);
  EXPECT_TRUE(set->moreTypes.matches("image/heic"));
  EXPECT_FALSE(set->moreTypes.matches("video/quicktime"));
  EXPECT_TRUE(set->companions);
}

TEST(DriverEnvironmentTest, TheFirstBadVariableInOrderIsReported) {
  struct Case {
    std::map<std::string, std::string> values;
    std::string want;
  };
  const Case cases[] = {
      {{{"ZARN_JOBS", "0"}, {"ZARN_STAY_OPEN", "yes"}, {"ZARN_TYPES", "jpg"}}, "ZARN_JOBS=\"0\""},
      {{{"ZARN_STAY_OPEN", "yes"}, {"ZARN_TYPES", "jpg"}}, "ZARN_STAY_OPEN=\"yes\""},
      {{{"ZARN_TYPES", "jpg"}, {"ZARN_QUICKTIME_UTC", "2"}}, "ZARN_TYPES=\"jpg\""},
      {{{"ZARN_QUICKTIME_UTC", "2"}, {"ZARN_UNDATED", "%X"}}, "ZARN_QUICKTIME_UTC=\"2\""},
      {{{"ZARN_UNDATED", "%X"}, {"ZARN_COMPANIONS", "x"}}, "ZARN_UNDATED=\"%X\""},
      {{{"ZARN_COMPANIONS", "x"}}, "ZARN_COMPANIONS=\"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto settings = readEnvironment(fixed(c.values), 8);
    ASSERT_FALSE(settings.has_value());
    EXPECT_TRUE(settings.error().starts_with(c.want + ": ")) << settings.error();
  }
}

TEST(DriverEnvironmentTest, UndatedValues) {
  struct Case {
    const char* value;
    undatedFiles::rule want;
  };
  for (const Case& c :
       {Case{nullptr, undatedFiles::rule::byModificationTime},
        Case{"", undatedFiles::rule::byModificationTime}, Case{"skip", undatedFiles::rule::skip},
        Case{"/archive/undated/%YR", undatedFiles::rule::ownTemplate},
        Case{"Skip", undatedFiles::rule::ownTemplate}}) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    auto undated = parseUndated(c.value);
    ASSERT_TRUE(undated.has_value()) << undated.error();
    EXPECT_EQ(undated->what, c.want);
    EXPECT_EQ(undated->destination, c.want == undatedFiles::rule::ownTemplate ? c.value : "");
  }
  EXPECT_EQ(parseUndated("/a/%YR/%Q1").error(), "ZARN_UNDATED=\"/a/%YR/%Q1\": unknown token %{Q1}");
}

TEST(DriverEnvironmentTest, SwitchesNameTheirVariable) {
  EXPECT_EQ(parseSwitch("ZARN_QUICKTIME_UTC", "1"), true);
  EXPECT_EQ(parseSwitch("ZARN_QUICKTIME_UTC", "0"), false);
  EXPECT_EQ(parseSwitch("ZARN_QUICKTIME_UTC", "on").error(), "ZARN_QUICKTIME_UTC=\"on\": want 0 or 1");
  auto settings = readEnvironment(fixed({{"ZARN_QUICKTIME_UTC", "1"}, {"ZARN_UNDATED", "skip"}}), 1);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_TRUE(settings->quickTimeUtc);
  EXPECT_EQ(settings->undated.what, undatedFiles::rule::skip);
}

}  // namespace
}  // namespace zarn
