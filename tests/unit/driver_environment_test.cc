/*
 * Checks how environment variables become driver settings: readEnvironment takes a lookup function
 * and a CPU count, and gives back either the settings or one line of error text. The tests feed it
 * small in-memory sets of variables instead of the real process environment, then flatten the
 * resulting settings into a map of texts that is compared whole. One table ties each variable to
 * its field and also fixes the reading order, which the last two tests depend on, so a new
 * variable has to go into it at the place where it is read. Accepted values, refused values and
 * the order of lookups are tested separately.
 */
#include "driver/environment.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zarn {
namespace {

// A lookup over a fixed set of variables; any other is unset.
environmentLookup fixed(std::map<std::string, std::string> values) {
  // The closure owns the map, and the pointers it hands out point into that map's strings. They
  // stay valid only while the closure lives, which in these tests is until the end of the
  // statement that calls readEnvironment.
  return [values = std::move(values)](const char* name) -> const char* {
    auto it = values.find(name);
    return it == values.end() ? nullptr : it->second.c_str();
  };
}

using fieldTexts = std::map<std::string, std::string>;

// Which of a few probe types a list files, by name, separated by blanks.
std::string typesFiled(const MediaTypeList& list) {
  std::string filed;
  for (const char* type : {"image/heic", "image/png", "video/quicktime"}) {
    if (list.matches(type)) {
      filed += filed.empty() ? type : std::string(" ") + type;
    }
  }
  return filed;
}

// The destination is appended even for the two rules that are expected to have none, so a leftover
// one shows up in the comparison: skip with "/x" would read "skip/x" and not equal "skip".
std::string undatedText(const undatedFiles& undated) {
  switch (undated.what) {
    case undatedFiles::rule::byModificationTime:
      return "byModificationTime" + undated.destination;
    case undatedFiles::rule::skip:
      return "skip" + undated.destination;
    case undatedFiles::rule::ownTemplate:
      return "ownTemplate " + undated.destination;
  }
  // Reached only when the value is none of the listed enumerators. The text equals no expected
  // one, so the comparison fails visibly.
  return "?";
}

std::string progressText(progressSetting progress) {
  switch (progress) {
    case progressSetting::automatic:
      return "automatic";
    case progressSetting::never:
      return "never";
    case progressSetting::always:
      return "always";
  }
  return "?";
}

// Every setting as text by its field's name, so that a case can say which
// setting a value changes and check that no other one does.
fieldTexts fieldsOf(const environmentSettings& s) {
  auto bit = [](bool on) { return std::string(on ? "1" : "0"); };
  return {
      {"jobs", std::to_string(s.jobs)},
      {"stayOpen", bit(s.stayOpen)},
      {"moreTypes", typesFiled(s.moreTypes)},
      {"quickTimeUtc", bit(s.quickTimeUtc)},
      {"undated", undatedText(s.undated)},
      {"progress", progressText(s.progress)},
      {"companions", bit(s.companions)},
      {"verify", bit(s.verify)},
      {"journal", s.journal},
  };
}

// Holds an entry for each key that fieldsOf produces. Map equality compares keys as well as
// values, so a field added to one and not to the other fails the tests that compare whole maps.
const fieldTexts kDefaults = {
    {"jobs", "1"},
    {"stayOpen", "0"},
    {"moreTypes", ""},
    {"quickTimeUtc", "0"},
    {"undated", "byModificationTime"},
    {"progress", "automatic"},
    {"companions", "0"},
    {"verify", "0"},
    {"journal", ""},
};

// The variables in the order they are read, each with the field it sets.
const std::pair<std::string, std::string> kKnobs[] = {
    {"ZARN_JOBS", "jobs"},
    {"ZARN_STAY_OPEN", "stayOpen"},
    {"ZARN_TYPES", "moreTypes"},
    {"ZARN_QUICKTIME_UTC", "quickTimeUtc"},
    {"ZARN_UNDATED", "undated"},
    {"ZARN_PROGRESS", "progress"},
    {"ZARN_COMPANIONS", "companions"},
    {"ZARN_VERIFY", "verify"},
    {"ZARN_JOURNAL", "journal"},
};

// Variables whose field text is the same "0" or "1" as their value. ZARN_PROGRESS takes those
// values too but is left out, because its field reads "never" or "always".
const char* const kSwitches[] = {"ZARN_STAY_OPEN", "ZARN_QUICKTIME_UTC", "ZARN_COMPANIONS", "ZARN_VERIFY"};

std::string fieldOf(const std::string& variable) {
  for (const auto& [name, field] : kKnobs) {
    if (name == variable) {
      return field;
    }
  }
  // Records a failure without leaving the function, which a fatal assertion could not do here
  // because the function returns a value. The empty name then adds a key that no settings map has,
  // so the caller's comparison fails as well.
  ADD_FAILURE() << "no knob " << variable;
  return "";
}

TEST(DriverEnvironmentTest, UnsetOrEmptyKeepsEveryDefault) {
  std::map<std::string, std::string> allEmpty;
  for (const auto& [name, field] : kKnobs) {
    allEmpty[name] = "";
  }
  // The first pair spells out its type because a nested brace list takes no part in type
  // deduction; the second is converted to that type.
  for (const auto& [what, values] :
       {std::pair<const char*, std::map<std::string, std::string>>{"unset", {}}, {"empty", allEmpty}}) {
    SCOPED_TRACE(what);
    auto settings = readEnvironment(fixed(values), 8);
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(fieldsOf(*settings), kDefaults);
  }
}

TEST(DriverEnvironmentTest, EachValueSetsItsOwnFieldAndNoOther) {
  struct Case {
    std::string variable;
    std::string value;
    std::size_t cpus;
    std::string want;  // the text of the variable's field; every other keeps its default
  };
  // The CPU count matters only for "auto": "4" on 1 CPU stays 4, while "auto" gives 2 on 2 CPUs.
  // Results are held between 1 and 256, so "auto" on 0 CPUs gives 1, and 257 or a number too long
  // for 64 bits gives 256. "Skip" is taken as a template because the keyword is matched in lower
  // case only.
  std::vector<Case> cases = {
      {"ZARN_JOBS", "1", 8, "1"},
      {"ZARN_JOBS", "4", 1, "4"},
      {"ZARN_JOBS", "007", 8, "7"},
      {"ZARN_JOBS", "256", 8, "256"},
      {"ZARN_JOBS", "257", 8, "256"},
      {"ZARN_JOBS", "99999999999999999999999", 8, "256"},
      {"ZARN_JOBS", "auto", 2, "2"},
      {"ZARN_JOBS", "auto", 1000, "256"},
      {"ZARN_JOBS", "auto", 0, "1"},
      {"ZARN_TYPES", "image/*", 8, "image/heic image/png"},
      {"ZARN_TYPES", "image/heic,video/quicktime", 8, "image/heic video/quicktime"},
      {"ZARN_TYPES", "all", 8, "image/heic image/png video/quicktime"},
      {"ZARN_UNDATED", "skip", 8, "skip"},
      {"ZARN_JOURNAL", "/archive/.zarn-journal", 8, "/archive/.zarn-journal"},
      {"ZARN_JOURNAL", "relative journal", 8, "relative journal"},
      {"ZARN_UNDATED", "/archive/undated/%YR", 8, "ownTemplate /archive/undated/%YR"},
      {"ZARN_UNDATED", "Skip", 8, "ownTemplate Skip"},
      {"ZARN_PROGRESS", "0", 8, "never"},
      {"ZARN_PROGRESS", "1", 8, "always"},
  };
  for (const char* name : kSwitches) {
    // Zero is also the default, so this case shows only that the value is accepted; the next one
    // shows that the field changes.
    cases.push_back({name, "0", 8, "0"});
    cases.push_back({name, "1", 8, "1"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value + " on " + std::to_string(c.cpus) + " CPUs");
    auto settings = readEnvironment(fixed({{c.variable, c.value}}), c.cpus);
    ASSERT_TRUE(settings.has_value()) << settings.error();
    fieldTexts want = kDefaults;
    // One entry of the defaults is replaced and the whole map compared, so a value that leaks into
    // another field fails the case.
    want[fieldOf(c.variable)] = c.want;
    EXPECT_EQ(fieldsOf(*settings), want);
  }
}

// Each value here moves its field away from the default, so a variable that is dropped when others
// are set shows up. "auto" on 3 CPUs accounts for the 3 jobs.
TEST(DriverEnvironmentTest, EveryVariableSetAtOnceLandsInItsField) {
  auto settings = readEnvironment(fixed({{"ZARN_JOBS", "auto"},
                                         {"ZARN_STAY_OPEN", "1"},
                                         {"ZARN_TYPES", "image/*"},
                                         {"ZARN_QUICKTIME_UTC", "1"},
                                         {"ZARN_UNDATED", "/u/%YR"},
                                         {"ZARN_PROGRESS", "0"},
                                         {"ZARN_COMPANIONS", "1"},
                                         {"ZARN_VERIFY", "1"},
                                         {"ZARN_JOURNAL", "/a/journal"}}),
                                  3);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(fieldsOf(*settings), (fieldTexts{{"jobs", "3"},
                                             {"stayOpen", "1"},
                                             {"moreTypes", "image/heic image/png"},
                                             {"quickTimeUtc", "1"},
                                             {"undated", "ownTemplate /u/%YR"},
                                             {"progress", "never"},
                                             {"companions", "1"},
                                             {"verify", "1"},
                                             {"journal", "/a/journal"}}));
}

TEST(DriverEnvironmentTest, ListedTypesAndFamiliesMatchInAnyCase) {
  struct Case {
    const char* value;
    const char* mimeType;
    bool filed;
  };
  // A listed type has to match in full, so "image/heic" does not take "image/heic-sequence".
  // Blanks and tabs around an item are ignored. "all" covers image and video types but needs
  // something after the slash, so "image/" is not matched.
  const Case cases[] = {
      {"image/heic", "image/heic", true},
      {"image/heic", "IMAGE/HEIC", true},
      {"Image/HEIC", "image/heic", true},
      {"image/heic", "image/heif", false},
      {"image/heic", "image/heic-sequence", false},
      {"image/heic,video/quicktime", "video/quicktime", true},
      {" image/heic , video/quicktime ", "video/quicktime", true},
      {"\timage/heic\t", "image/heic", true},
      {"image/*", "image/x-canon-cr2", true},
      {"image/*", "video/quicktime", false},
      {"IMAGE/*", "image/png", true},
      {"video/*", "video/quicktime", true},
      {"all", "image/png", true},
      {"ALL", "video/x-msvideo", true},
      {"all", "application/octet-stream", false},
      {"all", "text/plain", false},
      {"all", "image/", false},
      {"all", "", false},
      {"image/heic,image/*", "image/gif", true},
      {"image/x-canon-cr2,image/x-sony-arw", "image/x-sony-arw", true},
      {"video/x-msvideo+1.2!#$&^_", "video/x-msvideo+1.2!#$&^_", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " / " + c.mimeType);
    auto settings = readEnvironment(fixed({{"ZARN_TYPES", c.value}}), 8);
    ASSERT_TRUE(settings.has_value()) << settings.error();
    // Holds for the cases that expect no match too: a list that was read is not empty just because
    // it misses this one type.
    EXPECT_FALSE(settings->moreTypes.empty());
    EXPECT_EQ(settings->moreTypes.matches(c.mimeType), c.filed);
  }
}

TEST(DriverEnvironmentTest, ARefusedValueGivesOneLineNamingTheVariableAndTheValue) {
  struct Case {
    std::string variable;
    std::string value;
    std::string line;
  };
  const std::string kJobsReason = "want a positive whole number or auto";
  const std::string kTypesReason =
      "want media types such as image/heic, families image/* or video/*, or all, separated by commas";
  std::vector<Case> cases = {
      {"ZARN_JOBS", "\x1b[2J", "ZARN_JOBS=\"\\x1b[2J\": want a positive whole number or auto"},
      {"ZARN_VERIFY", "a\"b\\", "ZARN_VERIFY=\"a\\\"b\\\\\": want 0 or 1"},
      {"ZARN_UNDATED", "/a/%YR/%Q1", "ZARN_UNDATED=\"/a/%YR/%Q1\": unknown token %{Q1}"},
      {"ZARN_UNDATED", "/archive/%Year", "ZARN_UNDATED=\"/archive/%Year\": unknown token %{Year}"},
      {"ZARN_TYPES", "jpg",
       "ZARN_TYPES=\"jpg\": want media types such as image/heic, families image/* or video/*, or all, "
       "separated by commas"},
      {"ZARN_TYPES", "image/HE\"IC",
       "ZARN_TYPES=\"image/HE\\\"IC\": want media types such as image/heic, families image/* or video/*, or "
       "all, separated by commas"},
  };
  // Puts the value into the expected line unescaped, so it suits only values without quotes,
  // backslashes or control characters.
  auto refused = [&](const std::string& variable, const std::string& value, const std::string& reason) {
    cases.push_back({variable, value, variable + "=\"" + value + "\": " + reason});
  };
  // "000" is refused for being zero, although leading zeros as in "007" are accepted. "Auto" is
  // refused because the word must be in lower case, unlike "ALL" for types.
  for (const char* value :
       {"0", "000", "-1", "+2", " 2", "2 ", "2.5", "0x10", "Auto", "auto ", "many", "1e3"}) {
    refused("ZARN_JOBS", value, kJobsReason);
  }
  // Switch values are matched exactly, so "01" and " 1" are refused. ZARN_PROGRESS joins in
  // because it gives the same reason.
  for (const char* name :
       {"ZARN_STAY_OPEN", "ZARN_QUICKTIME_UTC", "ZARN_PROGRESS", "ZARN_COMPANIONS", "ZARN_VERIFY"}) {
    for (const char* value : {"2", "01", " 1", "1 ", "true", "yes", "on", "-1"}) {
      refused(name, value, "want 0 or 1");
    }
  }
  // One bad item refuses the whole list, and so does an empty item, as after the comma in
  // "image/heic,". Blanks may surround a type but not split it, and only image and video families
  // are taken.
  for (const char* value : {",", "image/heic,", ",image/heic", "image/heic,,video/mp4", " ", "heic", "image",
                            "image/", "application/pdf", "text/*", "*/*", "image/he ic", "image/*x", "all,",
                            "image/heic;q=1", "audio/mpeg"}) {
    refused("ZARN_TYPES", value, kTypesReason);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    auto settings = readEnvironment(fixed({{c.variable, c.value}}), 8);
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error(), c.line);
  }
}

// Comparing the full sequence also catches a variable that is asked for twice or is not in the
// table.
TEST(DriverEnvironmentTest, EveryVariableIsLookedUpOnceInItsOrder) {
  std::vector<std::string> asked;
  auto settings = readEnvironment(
      [&asked](const char* name) -> const char* {
        asked.emplace_back(name);
        return nullptr;
      },
      8);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  std::vector<std::string> want;
  for (const auto& [name, field] : kKnobs) {
    want.push_back(name);
  }
  EXPECT_EQ(asked, want);
}

TEST(DriverEnvironmentTest, TheFirstBadVariableInOrderIsReported) {
  // Per variable, in the order read: a value it takes, and one it refuses
  // (none for ZARN_JOURNAL: any path is one, opened when the run starts).
  struct Values {
    const char* good;
    const char* bad;
  };
  const Values values[] = {{"2", "0"}, {"1", "yes"}, {"all", "jpg"}, {"1", "2"},    {"skip", "%X"},
                           {"0", "x"}, {"1", "on"},  {"1", "true"},  {"j", nullptr}};
  // Rows are paired with the variables by position. This checks only that the counts agree, so the
  // order has to be kept by hand.
  static_assert(std::size(values) == std::size(kKnobs));
  for (std::size_t first = 0; first < std::size(kKnobs); ++first) {
    const std::string& name = kKnobs[first].first;
    // With no bad value there is nothing to report, and a null pointer must not reach the string
    // building below.
    if (values[first].bad == nullptr) {
      continue;
    }
    SCOPED_TRACE(name);
    std::map<std::string, std::string> set;
    for (std::size_t i = 0; i < std::size(kKnobs); ++i) {
      // Variables before the chosen one are good, and it and those after it are bad where they can
      // be. With ZARN_TYPES chosen, jobs is "2", stay-open is "1", types is "jpg" and
      // ZARN_QUICKTIME_UTC is the bad "2", yet the error must name ZARN_TYPES.
      set[kKnobs[i].first] = i < first || values[i].bad == nullptr ? values[i].good : values[i].bad;
    }
    auto settings = readEnvironment(fixed(set), 8);
    ASSERT_FALSE(settings.has_value());
    EXPECT_TRUE(settings.error().starts_with(name + "=\"" + values[first].bad + "\": ")) << settings.error();
  }
}

}  // namespace
}  // namespace zarn
