/*
 * Runs the dry-run, direct and interactive executors on real files in temporary directories and
 * checks the text written to the sink, the returned Error and which files exist afterwards. An
 * executor takes an opened source and a destination path. The transferring ones also work through
 * a NamingLadder, which remembers refused calls from file to file, and the interactive one asks
 * through the sink and takes its answer from a LineReader.
 */
#include "transfer/executor.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "path_forms.h"
#include "testutil.h"
#include "util/fd.h"
#include "util/output.h"

namespace zarn {
namespace {

using testing::readFileText;
using testing::StringSink;
using testing::TempDir;

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// The source as the transfer loop hands it over: open for reading.
sourceAtHand opened(const std::string& path) {
  sourceAtHand source(path);
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. A
  // failed open is reported and the source is still handed on.
  EXPECT_TRUE(source.fd) << path;
  return source;
}

TEST(TransferExecutorTest, DryRunOnlyPrints) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    TempDir dir;
    std::string src = dir.write("a.jpg", "jpeg");
    // The out directory is not made here, so success also shows that a dry run does not depend on
    // the destination's parent.
    std::string dst = dir / "out/a.jpg";
    StringSink out;
    dryRunExecutor exec(move, out);
    EXPECT_TRUE(exec.execute(opened(src), dst).ok());
    EXPECT_EQ(out.text(), std::string("[dryrun] ") + (move ? "move " : "copy ") + src + " -> " + dst + "\n");
    EXPECT_EQ(readFileText(src), "jpeg");
    EXPECT_FALSE(exists(dst));
  }
}

TEST(TransferExecutorTest, TransferPrintsOnlyAfterSuccess) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    TempDir dir;
    std::string src = dir.write("a.jpg", "jpeg");
    std::string dst = dir / "b.jpg";
    StringSink out;
    NamingLadder ladder(FileSystemCalls::system());
    transferExecutor exec(move, ladder, out, copyCheck::none);
    EXPECT_TRUE(exec.execute(opened(src), dst).ok());
    EXPECT_EQ(out.text(), std::string(move ? "move " : "copy ") + src + " -> " + dst + "\n");
    EXPECT_EQ(readFileText(dst), "jpeg");
    EXPECT_EQ(exists(src), !move);

    // The name is now taken: the failure comes back as it is, with nothing printed.
    std::string again = dir.write("c.jpg", "other");
    out.clear();
    Error failure = exec.execute(opened(again), dst);
    // The message shows the step that met the taken name: a rename for a move, and for a copy the
    // link that gives the finished file its name.
    EXPECT_EQ(failure.message(), move ? "renamed failed: rename " + again + " " + dst + ": file exists"
                                      : "link " + dst + ": file exists");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(readFileText(again), "other");
    EXPECT_EQ(readFileText(dst), "jpeg");
  }
}

TEST(TransferExecutorTest, NamesThroughTheLadderItIsGiven) {
  // A file system without unnamed files, no-replace rename or links (exFAT
  // through FUSE): the first file learns it, the others try no refused call.
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "move" : "copy");
    TempDir dir;
    testing::RefusingCalls calls;
    calls.unnamedFiles = EOPNOTSUPP;
    calls.noReplaceFlag = EINVAL;
    calls.links = EPERM;
    // One ladder serves all three files of a pass, because what it has learned lives in it. A new
    // ladder per file would meet the refusals again and raise the count.
    NamingLadder ladder(calls);
    StringSink out;
    transferExecutor exec(move, ladder, out, copyCheck::none);
    for (const char* name : {"1.jpg", "2.jpg"}) {
      std::string src = dir.write(std::string("in/") + name, name);
      EXPECT_TRUE(exec.execute(opened(src), dir / name).ok());
      EXPECT_EQ(readFileText(dir / name), name);
      // The count runs on over the files. A copy meets three refusals and a move one, all on
      // 1.jpg; the same number after 2.jpg shows that no refused call was repeated.
      EXPECT_EQ(calls.refused(), move ? 1 : 3);
    }
    std::string again = dir.write("in/3.jpg", "other");
    std::string taken = dir / "1.jpg";
    // Without links a copy has to claim its name by creating it exclusively, so the taken name now
    // shows as a failed open instead of a failed link.
    EXPECT_EQ(exec.execute(opened(again), taken).message(),
              move ? "renamed failed: rename " + again + " " + taken + ": file exists"
                   : "open " + taken + ": file exists");
    EXPECT_EQ(calls.refused(), move ? 1 : 3);
    EXPECT_EQ(readFileText(taken), "1.jpg");
  }
}

TEST(TransferExecutorTest, InteractiveAcceptsOnlyYOrYes) {
  struct Case {
    const char* input;
    bool accepted;
  };
  // White space around the answer is dropped and case ignored, then the whole word must be y or
  // yes. Thus " yes \n" is accepted, while the inner space in "y es" declines.
  const Case cases[] = {
      {"Y\n", true},
      {"YES\n", true},
      {" yes \n", true},
      {"yes\r\n", true},
      {"y", true},                             // end of input without a line feed
      {"\t Yes\xC2\xA0\xE3\x80\x80\n", true},  // no-break and ideographic spaces are white space too
      {"ye\n", false},
      {"yess\n", false},
      {"y es\n", false},
      {"n\n", false},
      {"no\n", false},
      {"\n", false},
      {"", false},                // end of input
      {"\xEF\xBD\x99\n", false},  // fullwidth y is not y
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
    TempDir dir;
    std::string src = dir.write("a.jpg", "jpeg");
    std::string dst = dir / "b.jpg";
    Fd in = testing::pipeHolding(c.input);
    LineReader reader(in.get());
    StringSink out;
    NamingLadder ladder(FileSystemCalls::system());
    interactiveExecutor exec(false, ladder, reader, out, copyCheck::none);
    // Declining is no failure: both outcomes return ok and differ only in the text and the files.
    EXPECT_TRUE(exec.execute(opened(src), dst).ok());
    std::string question = "do you want to copy " + src + " -> " + dst + "? [y/n]: ";
    EXPECT_EQ(out.text(),
              question + (c.accepted ? "copy " + src + " -> " + dst + "\n" : "skipped " + src + "\n"));
    EXPECT_EQ(exists(dst), c.accepted);
    EXPECT_EQ(readFileText(src), "jpeg");
  }
}

TEST(TransferExecutorTest, InteractiveSeesEveryAnswerFromOnePipe) {
  TempDir dir;
  // All answers arrive in one read; the last has no line feed, then input ends.
  Fd in = testing::pipeHolding("y\nn\nYES\nyes");
  // Shared by all six executors: one read may take in several lines, and the rest must wait here
  // for the next question. A reader per file would lose them.
  LineReader reader(in.get());
  // Four answers for six files: files 4 and 5 find the input at its end and are skipped.
  const bool accepted[] = {true, false, true, true, false, false};
  for (std::size_t i = 0; i < std::size(accepted); ++i) {
    SCOPED_TRACE(i);
    std::string name = std::to_string(i) + ".jpg";
    std::string src = dir.write("in/" + name, "jpeg " + name);
    std::string dst = dir / name;
    StringSink out;
    NamingLadder ladder(FileSystemCalls::system());
    interactiveExecutor exec(true, ladder, reader, out, copyCheck::none);
    EXPECT_TRUE(exec.execute(opened(src), dst).ok());
    std::string question = "do you want to move " + src + " -> " + dst + "? [y/n]: ";
    EXPECT_EQ(out.text(),
              question + (accepted[i] ? "move " + src + " -> " + dst + "\n" : "skipped " + src + "\n"));
    EXPECT_EQ(exists(dst), accepted[i]);
    EXPECT_EQ(exists(src), !accepted[i]);
  }
}

// Keeps each write apart and answers the question only once it has been
// written, on a pipe that does not block: an executor that read before asking
// would find no answer and decline.
class AnsweringSink final : public Sink {
 public:
  explicit AnsweringSink(int answerFd) : answerFd_(answerFd) {}
  // The answer is in the pipe before write returns, so the executor's next read finds it. The text
  // is copied because a view need not outlast the call.
  void write(std::string_view message) override {
    messages.emplace_back(message);
    if (message.ends_with("? [y/n]: ")) {
      EXPECT_EQ(::write(answerFd_, "yes\n", 4), 4);
    }
  }
  std::vector<std::string> messages;

 private:
  int answerFd_;
};

TEST(TransferExecutorTest, InteractiveAsksInOneWriteBeforeReading) {
  TempDir dir;
  std::string src = dir.write("a.jpg", "jpeg");
  std::string dst = dir / "b.jpg";
  int fds[2];
  // One thread both asks and answers. On a blocking pipe a read before the question would wait for
  // ever instead of failing the test.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  LineReader reader(readEnd.get());
  AnsweringSink out(writeEnd.get());
  NamingLadder ladder(FileSystemCalls::system());
  interactiveExecutor exec(false, ladder, reader, out, copyCheck::none);
  EXPECT_TRUE(exec.execute(opened(src), dst).ok());
  EXPECT_EQ(out.messages, (std::vector<std::string>{"do you want to copy " + src + " -> " + dst + "? [y/n]: ",
                                                    "copy " + src + " -> " + dst + "\n"}));
}

TEST(TransferExecutorTest, InteractiveFailureAfterYesPrintsOnlyTheQuestion) {
  TempDir dir;
  std::string src = dir.write("a.jpg", "jpeg");
  std::string dst = dir / "missing/b.jpg";
  Fd in = testing::pipeHolding("yes\n");
  LineReader reader(in.get());
  StringSink out;
  NamingLadder ladder(FileSystemCalls::system());
  interactiveExecutor exec(false, ladder, reader, out, copyCheck::none);
  EXPECT_EQ(exec.execute(opened(src), dst).message(), "open " + dst + ": no such file or directory");
  // The failure goes back to the caller only: neither a copy line nor a skipped line follows the
  // question.
  EXPECT_EQ(out.text(), "do you want to copy " + src + " -> " + dst + "? [y/n]: ");
  EXPECT_FALSE(exists(dst));
}

}  // namespace
}  // namespace zarn
