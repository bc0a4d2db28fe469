#include "transfer/transfer.h"

#include <string>

#include <gtest/gtest.h>

#include "testutil.h"

namespace zarn {
namespace {

using testing::TempDir;

TEST(TransferLoopTest, ACancelledRunHandlesNothingMore) {
  TempDir dir;
  const sourceFile notes{fileInfo{"notes.txt", {}}, dir.write("notes.txt", "plain text")};
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "live");
    Context ctx;
    if (cancelled) {
      ctx.cancel();
    }
    StringSink out;
    StringSink err;
    const Fd input = testing::pipeHolding("");
    LineReader in(input.get());
    transferLoop loop(transferConfig{dir / "arch/%YR", false, false, false}, transferStreams{out, err, in});
    const Error result = loop.handle(ctx, notes);
    if (cancelled) {
      EXPECT_TRUE(result.is(Context::cancelledError())) << result.message();
      EXPECT_EQ(out.text(), "");
    } else {
      EXPECT_TRUE(result.ok()) << result.message();
      EXPECT_EQ(out.text(), notes.p + " not supported: text/plain; charset=utf-8\n");
    }
    EXPECT_EQ(err.text(), "");
  }
}

}  // namespace
}  // namespace zarn
