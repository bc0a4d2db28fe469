#include "reading/read_ahead.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace zarn {
namespace {

using testing::FakeExiftool;
using testing::TempDir;

constexpr std::string_view kJpeg = "\xff\xd8\xff\xe0 photo ";

// Hands the files over one at a time, as the walker does, then closes the queue.
class walkerStandIn {
 public:
  walkerStandIn(SourceFileQueue& queue, std::vector<sourceFile> files)
      : thread_([&queue, files = std::move(files)] {
          for (const sourceFile& file : files) {
            if (queue.send(file)) {
              break;
            }
          }
          queue.close();
        }) {}

 private:
  std::jthread thread_;
};

std::vector<sourceFile> jpegs(const TempDir& dir, int count) {
  std::vector<sourceFile> files;
  for (int i = 0; i < count; ++i) {
    std::string name = "IMG_" + std::to_string(i) + ".jpg";
    std::string path = dir.write(name, std::string(kJpeg) + name);
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    files.push_back(sourceFile{fileInfo{name, st}, path});
  }
  return files;
}

TEST(ReadingReadAheadTest, FilesComeOutInWalkOrderWhateverOrderTheirReadsEnd) {
  // Earlier files answer more slowly, so at four jobs later reads end first;
  // a failed read stays with its own file.
  FakeExiftool fake(
      "case \"$2\" in\n"
      "  *IMG_0.jpg) sleep 0.3;; *IMG_1.jpg) sleep 0.2;; *IMG_2.jpg) echo broken >&2; exit 3;;\n"
      "esac\n"
      "n=${2##*IMG_}; n=${n%.jpg}\n"
      "printf '[{\"DateTimeOriginal\":\"2020:01:0%s 00:00:00\"}]' $((n + 1))");
  // The stand-in does not speak the long-running protocol: with stayOpen every
  // file is read by a process of its own, with the same outcome.
  for (auto [jobs, stayOpen] : {std::pair{std::size_t{1}, false}, std::pair{std::size_t{4}, false},
                                std::pair{std::size_t{1}, true}, std::pair{std::size_t{4}, true}}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs) + (stayOpen ? ", stay open" : ""));
    TempDir dir;
    std::vector<sourceFile> files = jpegs(dir, 6);
    Context ctx;
    SourceFileQueue queue(ctx);
    const auto reader = makeMetadataReader(readerOptions{.jobs = jobs, .stayOpen = stayOpen});
    const MediaTypeList noMoreTypes;
    ReadAhead reads(ctx, queue, contentReaders{*reader, noMoreTypes}, jobs, nullptr);
    walkerStandIn walker(queue, files);
    for (const sourceFile& want : files) {
      auto next = reads.next();
      ASSERT_TRUE(next.has_value() && next->has_value());
      const examinedFile& got = **next;
      EXPECT_EQ(got.file.path, want.path);
      const auto& extra = std::get<Result<extraFileInfo>>(got.read);
      if (want.info.name == "IMG_2.jpg") {
        EXPECT_EQ(extra.error().message(), "exit status 3");
      } else {
        ASSERT_TRUE(extra.has_value()) << extra.error().message();
        // Each file's own answer: IMG_n.jpg is dated the (n+1)th.
        const int n = std::stoi(want.info.name.substr(4));
        ASSERT_TRUE(extra->facts.taggedDate.has_value());
        EXPECT_EQ(*extra->facts.taggedDate, TimePoint::fromCivil(2020, 1, n + 1, 0, 0, 0, 0, 0));
      }
    }
    auto end = reads.next();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
}

// A metadata reader that notes the thread of each read (testing::threadSerial).
class threadNotingReader final : public MetadataReader {
 public:
  Result<mediaFacts> read(const std::string& /*path*/) override {
    const std::lock_guard lock(mutex_);
    threads_.insert(testing::threadSerial());
    return mediaFacts{};
  }
  std::set<int> threads() {
    const std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::set<int> threads_;
};

TEST(ReadingReadAheadTest, ReadsAheadOnNoMoreThreadsThanJobsKeptForTheStage) {
  constexpr int kFiles = 20;
  for (std::size_t jobs : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    TempDir dir;
    Context ctx;
    SourceFileQueue queue(ctx);
    threadNotingReader reader;
    const MediaTypeList noMoreTypes;
    {
      ReadAhead reads(ctx, queue, contentReaders{reader, noMoreTypes}, jobs, nullptr);
      walkerStandIn walker(queue, jpegs(dir, kFiles));
      for (int i = 0; i < kFiles; ++i) {
        auto next = reads.next();
        ASSERT_TRUE(next.has_value() && next->has_value());
        const auto& extra = std::get<Result<extraFileInfo>>((*next)->read);
        ASSERT_TRUE(extra.has_value()) << extra.error().message();
      }
    }
    const std::set<int> threads = reader.threads();
    if (jobs == 1) {
      EXPECT_EQ(threads, std::set<int>{testing::threadSerial()}) << "one job reads in the caller's thread";
    } else {
      EXPECT_LE(threads.size(), jobs) << "a thread started for each file";
      EXPECT_EQ(threads.count(testing::threadSerial()), 0U);
    }
  }
}

TEST(ReadingReadAheadTest, AFileReceivedAfterTheRunWasCancelledIsNotRead) {
  FakeExiftool fake("echo read >> \"$(dirname \"$0\")/reads\"; printf '[{}]'");
  for (std::size_t jobs : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    TempDir dir;
    Context walk;  // the queue's own context stays live, so the file is handed over
    SourceFileQueue queue(walk);
    Context run;
    run.cancel();
    const auto reader = makeMetadataReader(readerOptions{.jobs = jobs});
    const MediaTypeList noMoreTypes;
    ReadAhead reads(run, queue, contentReaders{*reader, noMoreTypes}, jobs, nullptr);
    walkerStandIn walker(queue, jpegs(dir, 1));
    auto next = reads.next();
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(next.error().is(Context::cancelledError()));
    EXPECT_FALSE(std::filesystem::exists(fake.binDir() + "/reads"));
  }
}

}  // namespace
}  // namespace zarn
