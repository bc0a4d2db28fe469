#include "transfer/transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "reading/extra_file_info.h"
#include "testutil.h"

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

// Every file dated 2020, without exiftool.
class datedReader final : public MetadataReader {
 public:
  Result<mediaFacts> read(const std::string& /*path*/) override {
    return mediaFacts{TimePoint::fromUnix(1577934245, 0, 0), "image/jpeg", "", std::nullopt};
  }
};

// The system's calls, but a copy into a destination named `held` waits for
// release() before its first byte.
class heldCopy final : public FileSystemCalls {
 public:
  explicit heldCopy(std::string held) : held_(std::move(held)), released_(release_.get_future().share()) {}
  Result<std::size_t> copyFileRange(const Fd& in, off_t& inOffset, const Fd& out, const std::string& path,
                                    std::size_t length) const override {
    if (path == held_) {
      released_.wait();
    }
    return FileSystemCalls::copyFileRange(in, inOffset, out, path, length);
  }
  void release() { release_.set_value(); }

 private:
  std::string held_;
  std::promise<void> release_;
  std::shared_future<void> released_;
};

TEST(TransferLoopTest, LinesWaitInWalkOrderForTheFilesInFlightBeforeThem) {
  // b.jpg lands while a.jpg's copy is held: b's line waits for a's, and c.jpg,
  // which would take a's name, waits for a to land and then takes _001.
  TempDir dir;
  dir.write("c/a.jpg", "\xff\xd8\xff another photo");
  const std::string dest = dir / "arch/2020";
  heldCopy calls(dest + "/a.jpg");
  StringSink out;
  StringSink err;
  Fd input = testing::pipeHolding("");
  LineReader in{input.get()};
  transferConfig cfg{dir / "arch/%YR", false, false, false};
  cfg.jobs = 4;
  transferLoop loop(cfg, transferStreams{out, err, in}, calls);
  datedReader reader;
  const MediaTypeList noMoreTypes;
  auto handle = [&](const std::string& path, const std::string& name) {
    const sourceFile file = walked(path, name);
    return loop.handle(file, readExtraFileInfo(file, contentReaders{reader, noMoreTypes}));
  };
  ASSERT_TRUE(handle(dir.write("a.jpg", "\xff\xd8\xff photo a"), "a.jpg").ok());
  ASSERT_TRUE(handle(dir.write("b.jpg", "\xff\xd8\xff photo b"), "b.jpg").ok());
  for (int i = 0; i < 1000 && ::access((dest + "/b.jpg").c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::access((dest + "/b.jpg").c_str(), F_OK), 0) << "b.jpg never landed";
  EXPECT_EQ(out.text(), "");

  auto third = std::async(std::launch::async, [&] { return handle(dir / "c/a.jpg", "a.jpg"); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "c/a.jpg was placed before a.jpg had landed";
  calls.release();
  EXPECT_TRUE(third.get().ok());
  EXPECT_TRUE(loop.finish().ok());
  EXPECT_EQ(out.text(), "copy " + (dir / "a.jpg") + " -> " + dest + "/a.jpg\n" + "copy " + (dir / "b.jpg") +
                            " -> " + dest + "/b.jpg\n" + "copy " + (dir / "c/a.jpg") + " -> " + dest +
                            "/a_001.jpg\n");
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace zarn
