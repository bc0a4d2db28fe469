/*
 * Checks that one long-lived exiftool process answers as a fresh process per file would. An
 * argument passes through argumentLine to become a single line, which json sends to a session
 * started by exiftoolSession::launch. The comparison tests then run the same program through
 * runCaptureOutput and compare output or exit status. They assert speaksProtocol before the first
 * json call, and end with askToEnd followed by closeAndWait. These tests skip where exiftool is
 * not on PATH, while the protocol test uses scripted fakes and the argument test starts no
 * process.
 */
#include "media/stay_open.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "media/exiftool_run.h"
#include "media/reader.h"
#include "testutil.h"
#include "util/process.h"

namespace zarn {
namespace {

using testing::FakeExiftool;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// The plain form is preferred and the #[CSTR] form is used only where a plain line would not
// survive, so backslashes are doubled in the second form alone: back\slash.jpg goes out as it is,
// while #back\slash\n.jpg gets two for each one. A name that needs the C string and also holds "$"
// or "@" has no faithful line, hence nullopt.
TEST(StayOpenTest, ArgumentLines) {
  struct lineCase {
    std::string argument;
    // Empty where no single line can carry the argument unchanged.
    std::optional<std::string> line;
  };
  const lineCase cases[] = {
      {"a.jpg", "a.jpg\n"},
      {"dir/with space .jpg", "dir/with space .jpg\n"},
      {"$HOME@host.jpg", "$HOME@host.jpg\n"},  // no C string needed, so no escaping either
      {"back\\slash.jpg", "back\\slash.jpg\n"},
      {"./-x.jpg", "./-x.jpg\n"},
      // What a plain line would lose or hide.
      {" lead.jpg", "#[CSTR] lead.jpg\n"},
      {"\tlead.jpg", "#[CSTR]\tlead.jpg\n"},
      {"#hash.jpg", "#[CSTR]#hash.jpg\n"},
      {"new\nline.jpg", "#[CSTR]new\\nline.jpg\n"},
      {"trail.jpg\r", "#[CSTR]trail.jpg\\r\n"},
      {"#back\\slash\\n.jpg", "#[CSTR]#back\\\\slash\\\\n.jpg\n"},
      // A C string adds a backslash before "$" and "@".
      {"#$HOME.jpg", std::nullopt},
      {"new\nline@host.jpg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(argumentLine(c.argument), c.line);
  }
}

// exiftool's JSON without its FileAccessDate line: the first of two reads of
// a fresh copy may move the file's access time on by a second.
std::string withoutAccessDate(const std::string& output) {
  std::string kept;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // The end moves past the newline so that a kept line keeps its own, and a last line without
    // one ends with the output: "a\nb" is taken as "a\n" and "b". Either way start moves forward,
    // so the loop ends.
    end = end == std::string::npos ? output.size() : end + 1;
    std::string_view line(output.data() + start, end - start);
    if (line.find("\"FileAccessDate\":") == std::string_view::npos) {
      kept.append(line);
    }
    start = end;
  }
  return kept;
}

// The names are chosen to upset a line protocol: leading blanks, a comment sign, line breaks,
// bytes that are not UTF-8, a text that looks like the protocol's own end marker, and a leading
// dash that could pass for an option. missing.jpg and not-a-photo.jpg cover answers about files
// that cannot be read as photos.
TEST(StayOpenTest, RealExiftoolAnswersEachNameAsItsOwnProcessDoes) {
  auto program = lookPath("exiftool");
  if (!program) {
    GTEST_SKIP() << "exiftool is not on PATH";
  }
  TempDir home;
  TempDir work;
  // An empty home keeps a user's own exiftool configuration out of both processes. It has to be in
  // place before launch, because a child takes its environment when it starts.
  ScopedEnv homeEnv("HOME", home.path());
  ScopedEnv exiftoolHome("EXIFTOOL_HOME", std::nullopt);
  // The names below are relative, so the directory must change before launch too: the session
  // keeps the one it started in.
  ScopedCwd cwd(work.path());
  auto session = exiftoolSession::launch(*program);
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE((*session)->speaksProtocol()) << "exiftool " << *program << " does not speak the protocol";

  const std::string names[] = {
      "plain.jpg",    " lead.jpg", "#hash.jpg",      "new\nline.jpg", "trail.jpg\r", "a\\nb.jpg",
      "\xff\xfe.jpg", "$HOME.jpg", "{ready9}\n.jpg", "-dash.jpg",     "missing.jpg", "not-a-photo.jpg",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    if (name == "not-a-photo.jpg") {
      work.write(name, "just text\n");
    } else if (name != "missing.jpg") {
      std::filesystem::copy_file(testing::mediaDir() + "/zero-date.jpg", name);
    }
    auto line = argumentLine(exiftoolArgument(name));
    // Each name here has a line. $HOME.jpg needs no C string, so its "$" does no harm.
    ASSERT_TRUE(line);
    auto answer = (*session)->json(*line);
    ASSERT_TRUE(answer) << "the process broke off";
    // The process of its own gets the argument as it stands, without the line form, since argv
    // needs no escaping.
    auto own = runCaptureOutput(*program, {"exiftool", "-json", exiftoolArgument(name)});
    if (own) {
      EXPECT_EQ(answer->status, 0);
      EXPECT_EQ(withoutAccessDate(answer->output), withoutAccessDate(*own));
    } else {
      // A failed run is reported by its exit status in words, so the session's number is compared
      // as text, 1 becoming "exit status 1". The output is not compared in this branch.
      EXPECT_EQ("exit status " + std::to_string(answer->status), own.error().message());
    }
  }
  (*session)->askToEnd();
  (*session)->closeAndWait();
}

TEST(StayOpenTest, RealExiftoolAnswersEveryMediaFileAsItsOwnProcessDoes) {
  auto program = lookPath("exiftool");
  if (!program) {
    GTEST_SKIP() << "exiftool is not on PATH";
  }
  TempDir home;
  ScopedEnv homeEnv("HOME", home.path());
  ScopedEnv exiftoolHome("EXIFTOOL_HOME", std::nullopt);
  auto session = exiftoolSession::launch(*program);
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE((*session)->speaksProtocol());
  // Each file with what zarn asks of it: its tags, and a video's dates by group.
  const std::vector<std::string> optionSets[] = {{}, {"-G0", "-a", "-CreateDate", "-ModifyDate"}};
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(testing::mediaDir())) {
    const std::string path = entry.path().string();
    // Both option sets go through the same session in turn, so options left over from one command
    // would show in the next answer.
    for (const auto& options : optionSets) {
      SCOPED_TRACE(path + (options.empty() ? "" : " with the dates by group"));
      auto line = argumentLine(exiftoolArgument(path));
      ASSERT_TRUE(line);
      auto answer = (*session)->json(*line, options);
      ASSERT_TRUE(answer) << "the process broke off";
      std::vector<std::string> argv{"exiftool", "-json"};
      // The options stand between -json and the file, and an empty set leaves the plain command.
      argv.insert(argv.end(), options.begin(), options.end());
      argv.push_back(exiftoolArgument(path));
      auto own = runCaptureOutput(*program, argv);
      if (own) {
        EXPECT_EQ(answer->status, 0);
        EXPECT_EQ(withoutAccessDate(answer->output), withoutAccessDate(*own));
      } else {
        EXPECT_EQ("exit status " + std::to_string(answer->status), own.error().message());
      }
    }
    ++files;
  }
  // Without this a directory with no samples would pass, having compared nothing.
  EXPECT_GE(files, 10U) << "the sample media are missing";
  (*session)->askToEnd();
  (*session)->closeAndWait();
}

TEST(StayOpenTest, AnArgumentExiftoolRefusesEndsItsCommandAsItsOwnProcessEnds) {
  auto program = lookPath("exiftool");
  if (!program) {
    GTEST_SKIP() << "exiftool is not on PATH";
  }
  TempDir home;
  ScopedEnv homeEnv("HOME", home.path());
  ScopedEnv exiftoolHome("EXIFTOOL_HOME", std::nullopt);
  auto session = exiftoolSession::launch(*program);
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE((*session)->speaksProtocol());
  // An unknown language ends the command before its file, and before the
  // common arguments.
  const std::string refused = testing::mediaDir() + "/test.jpg";
  auto answer = (*session)->json(*argumentLine(refused), {"-lang", "xx"});
  ASSERT_TRUE(answer) << "the process broke off";
  auto own = runCaptureOutput(*program, {"exiftool", "-json", "-lang", "xx", refused});
  // The reference run has to fail, or there would be no error message to compare the status with.
  ASSERT_FALSE(own);
  EXPECT_EQ("exit status " + std::to_string(answer->status), own.error().message());
  EXPECT_EQ(answer->output, "");
  // The next command is answered as its own, in turn.
  const std::string next = testing::mediaDir() + "/zero-date.jpg";
  // Asking again shows that the refused command left nothing behind in the stream that could be
  // taken for this answer.
  auto after = (*session)->json(*argumentLine(next));
  ASSERT_TRUE(after) << "the process broke off";
  auto nextOwn = runCaptureOutput(*program, {"exiftool", "-json", next});
  ASSERT_TRUE(nextOwn) << nextOwn.error().message();
  EXPECT_EQ(after->status, 0);
  EXPECT_EQ(withoutAccessDate(after->output), withoutAccessDate(*nextOwn));
  (*session)->askToEnd();
  (*session)->closeAndWait();
}

// Launching succeeds in both cases, so only speaksProtocol can tell such a program apart. The
// first script ends without any mark; the second returns the mark unexpanded and then stays alive
// for a minute, so the verdict has to come from what was printed and not from the process ending.
TEST(StayOpenTest, AProgramThatDoesNotSpeakTheProtocolIsToldApart) {
  const char* scripts[] = {
      // Answers as one process per file would, and ends.
      "printf '[{}]'",
      // An exiftool older than ${status}: echoes the text as it is, then stays.
      "read quiet; read echo; read mark; read version; read execute\n"
      "echo 12.00; printf '%s\\n' \"$mark\"; exec sleep 60",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    FakeExiftool fake(script);
    auto session = exiftoolSession::launch(fake.path());
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_FALSE((*session)->speaksProtocol());
  }
}

}  // namespace
}  // namespace zarn
