#include "transfer/transfer.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "testutil.h"
#include "transfer/file_record.h"

namespace zarn {
namespace {

using testing::StringSink;
using testing::TempDir;

// A copying transfer loop into dir/arch/%YR, its output collected and no answers to read.
struct loopUnderTest {
  explicit loopUnderTest(const TempDir& dir)
      : loop(transferConfig{dir / "arch/%YR", false, false, false}, transferStreams{out, err, in},
             FileSystemCalls::system()) {}

  StringSink out;
  StringSink err;
  Fd input = testing::pipeHolding("");
  LineReader in{input.get()};
  transferLoop loop;
};

// The file at path as the walk hands it over.
sourceFile walked(const std::string& path, const std::string& name) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return sourceFile{fileInfo{name, st}, path};
}

TEST(TransferLoopTest, OnlyTheFileTheWalkSawIsRead) {
  // Whatever takes the file's place between the walk and its turn is refused
  // before a byte of it is read, like a file that vanished.
  struct Case {
    const char* name;
    void (*swap)(const std::string& path, const std::string& secret);
    const char* reason;
  };
  const Case cases[] = {
      {"symbolic link",
       [](const std::string& path, const std::string& secret) {
         ASSERT_EQ(::symlink(secret.c_str(), path.c_str()), 0);
       },
       "too many levels of symbolic links"},
      {"another file",
       [](const std::string& path, const std::string& secret) {
         ASSERT_EQ(::link(secret.c_str(), path.c_str()), 0);
       },
       "no such file or directory"},
      {"FIFO",
       [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
       "no such file or directory"},
      {"directory",
       [](const std::string& path, const std::string&) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); },
       "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string secret = dir.write("secret.jpg", "\xff\xd8\xff only root may read this", 0600);
    const sourceFile file = walked(dir.write("IMG_1.JPG", "\xff\xd8\xff photo"), "IMG_1.JPG");
    ASSERT_EQ(::unlink(file.path.c_str()), 0);
    c.swap(file.path, secret);
    loopUnderTest t(dir);
    const auto reader = makeMetadataReader(readerOptions{});
    EXPECT_EQ(
        t.loop.handle(file, readExtraFileInfo(file, contentReaders{*reader, MediaTypeList()})).message(),
        "open " + file.path + ": " + c.reason);
    EXPECT_EQ(t.out.text(), "");
    EXPECT_EQ(t.err.text(), "");
  }
}

}  // namespace
}  // namespace zarn
