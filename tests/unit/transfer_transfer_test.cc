#include "transfer/transfer.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "testutil.h"

namespace zarn {
namespace {

using testing::TempDir;

// A copying transfer loop into dir/arch/%YR, its output collected and no answers to read.
struct loopUnderTest {
  explicit loopUnderTest(const TempDir& dir)
      : loop(transferConfig{dir / "arch/%YR", false, false, false}, transferStreams{out, err, in}) {}

  StringSink out;
  StringSink err;
  Fd input = testing::pipeHolding("");
  LineReader in{input.get()};
  transferLoop loop;
};

TEST(TransferLoopTest, ACancelledRunHandlesNothingMore) {
  TempDir dir;
  const sourceFile notes{fileInfo{"notes.txt", {}}, dir.write("notes.txt", "plain text")};
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "live");
    Context ctx;
    if (cancelled) {
      ctx.cancel();
    }
    loopUnderTest t(dir);
    const Error result = t.loop.handle(ctx, notes);
    if (cancelled) {
      EXPECT_TRUE(result.is(Context::cancelledError())) << result.message();
      EXPECT_EQ(t.out.text(), "");
    } else {
      EXPECT_TRUE(result.ok()) << result.message();
      EXPECT_EQ(t.out.text(), notes.p + " not supported: text/plain; charset=utf-8\n");
    }
    EXPECT_EQ(t.err.text(), "");
  }
}

TEST(TransferLoopTest, AFifoInAFilesPlaceReadsAsAnEmptyFile) {
  // Opened without waiting for a writer; with none, the read sees end of file.
  TempDir dir;
  const std::string fifo = dir / "IMG_1.JPG";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  loopUnderTest t(dir);
  const Context ctx;
  EXPECT_TRUE(t.loop.handle(ctx, sourceFile{fileInfo{"IMG_1.JPG", {}}, fifo}).ok());
  EXPECT_EQ(t.out.text(), fifo + " not supported: text/plain; charset=utf-8\n");
  EXPECT_EQ(t.err.text(), "");
}

}  // namespace
}  // namespace zarn
