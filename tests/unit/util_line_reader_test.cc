#include "util/line_reader.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"
#include "util/fd.h"

namespace zarn {
namespace {

TEST(UtilLineReaderTest, ReturnsEachLineThenTheRestThenNothing) {
  // The long line spans several of the reader's reads.
  const std::string longLine = std::string(10000, 'x') + "\n";
  Fd in = testing::pipeHolding("y\n\n" + longLine + "no\r\nlast");
  LineReader reader(in.get());
  const std::vector<std::string> want = {"y\n", "\n", longLine, "no\r\n", "last", "", ""};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reader.readLine(), want[i]);
  }
}

// Returns once the reader has taken everything written into the pipe.
void waitUntilDrained(int readEnd) {
  int unread = 0;
  while (::ioctl(readEnd, FIONREAD, &unread) == 0 && unread > 0) {
    std::this_thread::yield();
  }
}

TEST(UtilLineReaderTest, WaitsForTheRestOfALineArrivingLater) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd readEnd(fds[0]);
  // Each piece goes in only once the reader has drained the pipe, so every read
  // returns exactly one piece and both lines are completed by a later read.
  std::thread writer([drained = readEnd.get(), writeEnd = Fd(fds[1])] {
    for (std::string_view piece : {"ye", "s\nn", "o\n"}) {
      EXPECT_EQ(::write(writeEnd.get(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      waitUntilDrained(drained);
    }
  });
  LineReader reader(readEnd.get());
  EXPECT_EQ(reader.readLine(), "yes\n");
  EXPECT_EQ(reader.readLine(), "no\n");
  writer.join();
  EXPECT_EQ(reader.readLine(), "");
}

TEST(UtilLineReaderTest, ReadFailureEndsTheInput) {
  testing::TempDir dir;
  auto directory = openFile(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(directory) << directory.error().message();
  LineReader reader(directory->get());  // read(2) on a directory fails with EISDIR
  EXPECT_EQ(reader.readLine(), "");
  EXPECT_EQ(reader.readLine(), "");
}

}  // namespace
}  // namespace zarn
