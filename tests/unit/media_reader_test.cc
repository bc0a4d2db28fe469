/*
 * Runs the metadata reading end to end, with shell scripts standing in for exiftool and with the
 * real program where PATH has it. loadMetadata is followed from the search on PATH through the
 * arguments and the exit status to the decoded tags. Readers from makeMetadataReader are tried
 * with stayOpen off and on and must give the same facts. PATH, TZ, HOME and the working directory
 * belong to the whole process, so the tests change them through scoped objects and depend on the
 * order in which these are made.
 */
#include "media/exiftool_run.h"
#include "media/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "exiftool_outcome.h"

#include "core/time_point.h"
#include "media/capture_date.h"
#include "media/exiftool_json.h"
#include "reading/extra_file_info.h"
#include "testutil.h"
#include "util/process.h"

namespace zarn {
namespace {

using json = nlohmann::json;
using namespace std::string_literals;
using testing::expectOutcome;
using testing::FakeExiftool;
using testing::outcome;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// Also the answer for a file of the right name that lacks the execute permission.
const char kNotFound[] = "exec: \"exiftool\": executable file not found in $PATH";
// The answer when the first match comes from a relative PATH entry, even if a later absolute entry
// has the program too.
const char kRelative[] = "exec: \"exiftool\": cannot run executable found relative to current directory";

// Every way the exiftool call can fail, through a stand-in on PATH.
TEST(ReaderTest, LoadMetadataFailuresAndAnswers) {
  struct Case {
    std::string script;
    std::string expected;
  };
  // A failed exit status or a signal wins over the output, even when valid JSON was printed first.
  // In the trailing row the array ends at column 11 and the reader tries "tr" as the start of
  // true, so the error falls on the "a" at column 15. Three million bytes are more than a Linux
  // pipe holds by default, so a child writing to an unread pipe would block before it printed its
  // JSON.
  const Case cases[] = {
      {"echo '[{\"a\":\"b\"}]'; exit 1", "exit status 1"},
      {"echo '[{\"a\":\"b\"}]'; exit 2", "exit status 2"},
      {"kill -KILL $$", "signal: killed"},
      {"echo '[{\"a\":\"b\"}]'; kill -TERM $$", "signal: terminated"},
      {"exit 0", "unexpected end of JSON input"},
      {"echo '[]'", "no metadata returned"},
      {"echo null", "no metadata returned"},
      {"echo '[null]'", "tags:{}"},
      {"echo '[{\"a\":\"b\"},{\"c\":\"d\"}]'", "tags:{\"a\":\"b\"}"},
      {"echo '{\"a\":\"b\"}'", "type error: the top-level value is an object, not an array or null"},
      {"echo '[\"a\"]'", "type error: element 0 of the array is a string, not an object or null"},
      {"echo '[{\"a\":\"b\"}] trailing'",
       "parse error at line 1, column 15: syntax error while parsing value - "},
      {"echo 2023", "type error: the top-level value is a number, not an array or null"},
      {"echo '[{\"DateTimeOriginal\":2023}]'", "tags:{\"DateTimeOriginal\":2023.0}"},
      // A megabyte and more on standard error is drained and never shown.
      {"head -c 3000000 /dev/zero >&2; echo '[{\"a\":\"b\"}]'", "tags:{\"a\":\"b\"}"},
      {"head -c 3000000 /dev/zero >&2; exit 3", "exit status 3"},
      // Standard input is the null device.
      {"printf '[{\"in\":\"%s\"}]' \"$(cat)\"", "tags:{\"in\":\"\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    FakeExiftool fake(c.script);
    expectOutcome(loadMetadata("photo.jpg"), c.expected);
  }
}

TEST(ReaderTest, LoadMetadataCoreDumped) {
  // Whether a core file can be written depends on the machine, and without one the message would
  // lack its last part.
  if (auto why = testing::whyNoCoreDumps()) {
    GTEST_SKIP() << *why;
  }
  TempDir cores;
  // The script moves to the temporary directory first, so that a core file written to the working
  // directory lands there. If the move or the ulimit fails, exit 99 shows up as an exit status and
  // is not mistaken for a crash without a core.
  FakeExiftool fake("cd '" + cores.path() + "' && ulimit -c unlimited || exit 99\nkill -SEGV $$");
  auto result = loadMetadata("photo.jpg");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "signal: segmentation fault (core dumped)");
}

// The steps build on each other: each call sees the bin directory as the lines before it left it,
// so a path remembered from an earlier call would give a wrong answer.
TEST(ReaderTest, LoadMetadataFindsExiftoolAtEveryCall) {
  TempDir dir;
  const std::string bin = dir / "bin";
  std::filesystem::create_directories(bin);
  {
    ScopedEnv path("PATH", bin);
    EXPECT_EQ(outcome(loadMetadata("photo.jpg")), kNotFound);
    dir.write("bin/exiftool", "#!/bin/sh\necho '[{\"n\":1}]'\n", 0644);  // not executable
    EXPECT_EQ(outcome(loadMetadata("photo.jpg")), kNotFound);
    ::chmod((bin + "/exiftool").c_str(), 0755);
    EXPECT_EQ(outcome(loadMetadata("photo.jpg")), "tags:{\"n\":1.0}");
    // Replaced between two calls: the second call runs the new program.
    dir.write("bin/exiftool", "#!/bin/sh\necho '[{\"n\":2}]'\n", 0755);
    EXPECT_EQ(outcome(loadMetadata("photo.jpg")), "tags:{\"n\":2.0}");
  }
  {
    // Found, but the system refuses to start it.
    const std::string program = dir.write("bad/exiftool", "not a program\n", 0755);
    ScopedEnv path("PATH", dir / "bad");
    // The error names the full path because the search succeeded and only the start failed: the
    // file is executable but has no format the system knows.
    EXPECT_EQ(outcome(loadMetadata("photo.jpg")), "fork/exec " + program + ": exec format error");
    dir.write("bad/exiftool", "#!/nonexistent/interpreter\n", 0755);
    // The missing file is the interpreter, not the script: exec reports the same error for both,
    // and the message still names the script.
    EXPECT_EQ(outcome(loadMetadata("photo.jpg")), "fork/exec " + program + ": no such file or directory");
  }
  {
    // A relative winner is never run: an empty entry, "." or a relative name.
    ScopedCwd cwd(bin);
    // The working directory is bin itself, so each relative entry finds the program there. An
    // empty entry, made by a leading or doubled colon, means the working directory.
    for (const std::string& path :
         {":" + bin, std::string("."), std::string("../bin:/usr/bin"), "/nonexistent::" + bin}) {
      SCOPED_TRACE("PATH=" + path);
      ScopedEnv env("PATH", path);
      EXPECT_EQ(outcome(loadMetadata("photo.jpg")), kRelative);
    }
    // Here the absolute entry comes first and wins, so the empty entry after the last colon does
    // not matter. The program is still the second one written above, hence 2.0.
    ScopedEnv env("PATH", bin + ":");
    EXPECT_EQ(outcome(loadMetadata("photo.jpg")), "tags:{\"n\":2.0}");
  }
}

TEST(ReaderTest, LoadMetadataHandsThePathOverAsOneArgument) {
  // The stand-in answers with its arguments; these names hold no JSON specials.
  FakeExiftool fake("printf '[{\"argc\":\"%s\",\"first\":\"%s\",\"path\":\"%s\"}]' \"$#\" \"$1\" \"$2\"");
  struct argCase {
    std::string path;
    // What the script receives as its second argument.
    std::string seen;
  };
  const argCase cases[] = {
      {"a b.jpg", "a b.jpg"},
      {"  two  spaces .jpg", "  two  spaces .jpg"},
      {"$HOME/$(id).jpg", "$HOME/$(id).jpg"},
      {"it's;*.jpg", "it's;*.jpg"},
      {"/abs/-x.jpg", "/abs/-x.jpg"},
      {"x-y.jpg", "x-y.jpg"},
      // A leading "-" would read as an option.
      {"-negative.jpg", "./-negative.jpg"},
      {"--", "./--"},
      {"-", "./-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto tags = loadMetadata(c.path);
    ASSERT_TRUE(tags) << tags.error().message();
    // Two arguments, -json and the path. A shell in between would split the blanks or expand
    // $(id), which would change this count or the path below.
    EXPECT_EQ((*tags)["argc"], "2");
    EXPECT_EQ((*tags)["first"], "-json");
    EXPECT_EQ((*tags)["path"], c.seen);
  }
}

// A Live Photo's id as iPhones write it: a still's in its Apple maker notes
// (MediaGroupUUID) or as ContentIdentifier, a video's as ContentIdentifier;
// the same with either reader.
TEST(ReaderTest, LivePhotoIds) {
  // The members of one JSON object without the braces. The script puts them between single quotes,
  // so a row must not contain one.
  struct Case {
    std::string tags;
    std::string id;
  };
  // An id has to be a text that is not empty: an empty ContentIdentifier gives way to
  // MediaGroupUUID, and the number 7 gives no id.
  const Case cases[] = {
      {R"("MIMEType":"image/heic","MediaGroupUUID":"M-1")", "M-1"},
      {R"("MIMEType":"image/jpeg","ContentIdentifier":"C-1","MediaGroupUUID":"M-1")", "C-1"},
      {R"("MIMEType":"image/jpeg","ContentIdentifier":"","MediaGroupUUID":"M-1")", "M-1"},
      {R"("MIMEType":"video/quicktime","ContentIdentifier":"C-2")", "C-2"},
      // A video's maker notes hold no Live Photo id.
      {R"("MIMEType":"video/quicktime","MediaGroupUUID":"M-2")", ""},
      {R"("MIMEType":"image/heic","MediaGroupUUID":7)", ""},
      {R"("MIMEType":"image/heic")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    FakeExiftool fake("echo '[{" + c.tags + "}]'");
    for (bool stayOpen : {false, true}) {
      // The reader is a temporary and is gone after this statement, while facts is still read
      // below, so the facts must not depend on it.
      auto facts = makeMetadataReader(readerOptions{.jobs = 1, .stayOpen = stayOpen})->read("IMG_0001.HEIC");
      ASSERT_TRUE(facts) << facts.error().message();
      EXPECT_EQ(facts->livePhotoId, c.id);
    }
  }
}

// The real exiftool on the bundled media gives the manifest's capture dates.
TEST(ReaderTest, RealExiftoolCaptureDates) {
  if (!lookPath("exiftool")) {
    GTEST_SKIP() << "exiftool is not on PATH";
  }

  json manifest = json::parse(testing::readFileText(testing::mediaDir() + "/manifest.json"));
  TempDir home;
  TempDir work;
  // An empty home directory and no EXIFTOOL_HOME keep a user's own exiftool configuration from
  // changing the tags.
  ScopedEnv homeEnv("HOME", home.path());
  ScopedEnv exiftoolHome("EXIFTOOL_HOME", std::nullopt);
  ScopedCwd cwd(work.path());
  // Both readers are made once and used for each file in both zones, so a result must not depend
  // on a zone seen in an earlier round.
  const auto oneProcess = makeMetadataReader(readerOptions{.jobs = 1, .stayOpen = false});
  const auto stayOpen = makeMetadataReader(readerOptions{.jobs = 1, .stayOpen = true});

  // In UTC, a local time and a UTC time look the same; the second zone tells them apart.
  for (const char* zone : {"UTC", "<+0530>-5:30"}) {
    ScopedEnv tz("TZ", std::string(zone));
    for (const auto& entry : manifest) {
      if (entry["sniff_expected"] == "not supported") {
        continue;
      }
      const std::string name = entry["file"];
      SCOPED_TRACE(name + " in TZ=" + zone);
      const json& capture = entry["capture"];
      // A relative path as a walk of "." produces it, leading "-" and all.
      std::filesystem::copy_file(testing::mediaDir() + "/" + name, name,
                                 std::filesystem::copy_options::overwrite_existing);
      const bool fromMtime = capture["source"] == "mtime";
      TimePoint expected;
      if (fromMtime) {
        const json& utc = capture["if_local_zone_is_UTC"];
        TimePoint when = TimePoint::fromCivil(utc["year"], utc["month"], utc["day"], utc["hour"],
                                              utc["minute"], utc["second"], utc["nanosecond"], 0);
        // utimensat takes the access time first and the modification time second. It has to run
        // after the copy, which gives the file a new modification time.
        const struct timespec times[2] = {{when.unixSeconds(), when.nanoseconds()},
                                          {when.unixSeconds(), when.nanoseconds()}};
        ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
        // The fallback is expressed in the local zone, so the expected value is the same instant
        // placed there.
        expected = TimePoint::inLocalZone(when.unixSeconds(), when.nanoseconds());
      } else {
        expected = TimePoint::fromCivil(capture["year"], capture["month"], capture["day"], capture["hour"],
                                        capture["minute"], capture["second"], capture["nanosecond"],
                                        capture["offset_seconds"]);
      }

      auto tags = loadMetadata(name);
      ASSERT_TRUE(tags) << tags.error().message();
      for (const auto& [tag, value] : entry["date_tags"].items()) {
        // Decoded numbers are doubles, so a number of the manifest is brought to that type before
        // the comparison.
        EXPECT_EQ((*tags)[tag], value.is_number() ? json(value.get<double>()) : value) << tag;
      }

      // The record as the walk and the transfer loop make it, with either reader.
      struct stat st {};
      // Taken after the times were set, so the record holds the modification time that the
      // fallback has to give.
      ASSERT_EQ(::lstat(name.c_str(), &st), 0);
      const sourceFile file{fileInfo{name, st}, name};
      for (MetadataReader* reader : {oneProcess.get(), stayOpen.get()}) {
        auto extra = readExtraFileInfo(file, contentReaders{*reader, MediaTypeList()});
        ASSERT_TRUE(extra) << extra.error().message();
        EXPECT_EQ(extra->contentType, entry["content_type"]);
        const TimePoint got = getCreationDate(extra->facts.taggedDate, file.info);
        // Compares the reader with the direct loadMetadata path first and with the manifest next,
        // which tells a difference between the two paths from a date that both get wrong.
        EXPECT_EQ(got, getCreationDate(dateFromTags(*tags), file.info));
        EXPECT_EQ(got, expected);
        if (fromMtime) {
          EXPECT_EQ(got.offsetSeconds(), std::string(zone) == "UTC" ? 0 : 19800);
        } else {
          const CivilTime wall = got.wallClock();
          EXPECT_EQ(wall.year, capture["year"]);
          EXPECT_EQ(wall.hour, capture["hour"]);
          // Integer division cuts the nanoseconds to whole milliseconds: 450000000 gives 450.
          EXPECT_EQ(wall.nanosecond / 1000000, capture["millisecond"]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zarn
