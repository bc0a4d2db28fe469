#include "reading/read_ahead.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// `count` JPEGs IMG_0.jpg, IMG_1.jpg …, each `sizes[i]` bytes long where given.
std::vector<sourceFile> jpegs(const TempDir& dir, int count, const std::vector<off_t>& sizes = {}) {
  std::vector<sourceFile> files;
  for (int i = 0; i < count; ++i) {
    std::string name = "IMG_" + std::to_string(i) + ".jpg";
    std::string path = dir.write(name, std::string(kJpeg) + name);
    if (static_cast<std::size_t>(i) < sizes.size()) {
      EXPECT_EQ(::truncate(path.c_str(), sizes[static_cast<std::size_t>(i)]), 0);
    }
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
    ReadAhead reads(ctx, queue, contentReaders{*reader, noMoreTypes}, jobs, readAheadBoundFor(jobs, 1024),
                    nullptr);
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
      ReadAhead reads(ctx, queue, contentReaders{reader, noMoreTypes}, jobs, readAheadBoundFor(jobs, 1024),
                      nullptr);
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

TEST(ReadingReadAheadTest, BoundForJobsAndDescriptorLimit) {
  struct boundCase {
    std::size_t jobs;
    std::size_t openFiles;
    std::size_t files;
  };
  const boundCase cases[] = {
      {1, 1024, 1},       // nothing runs ahead with one job
      {2, 1024, 8},       // four times the jobs
      {8, 1024, 32},      //
      {16, 1024, 64},     //
      {32, 1024, 96},     // at most 64 more than the jobs
      {64, 1024, 128},    //
      {100, 1024, 128},   // an eighth of the limit
      {256, 1024, 256},   // never fewer than the jobs
      {8, 128, 16},       //
      {8, 20, 8},         //
      {4, SIZE_MAX, 16},  // no limit
      {0, 1024, 1},       // no jobs reads as one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("jobs " + std::to_string(c.jobs) + ", open files " + std::to_string(c.openFiles));
    const readAheadBound bound = readAheadBoundFor(c.jobs, c.openFiles);
    EXPECT_EQ(bound.files, c.files);
    EXPECT_EQ(bound.bytes, std::uint64_t{256} << 20);
  }
}

// A metadata reader whose read of one file waits until the test lets it go,
// while every other read answers at once; it notes which files were read.
class gatedReader final : public MetadataReader {
 public:
  explicit gatedReader(std::string gated) : gated_(std::move(gated)) {}

  Result<mediaFacts> read(const std::string& path) override {
    std::unique_lock lock(mutex_);
    started_.insert(path);
    if (path == gated_) {
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    } else {
      ++othersDone_;
      changed_.notify_all();
    }
    return mediaFacts{};
  }

  // Waits until the gated read has begun; false when that has not happened
  // within a minute.
  bool waitForGated() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return started_.contains(gated_); });
  }
  // Waits until `count` reads besides the gated one have ended; false when
  // none has ended for a minute (the read-ahead stopped short of them).
  bool waitForOthers(std::size_t count) {
    std::unique_lock lock(mutex_);
    std::size_t seen = othersDone_;
    while (othersDone_ < count) {
      if (!changed_.wait_for(lock, std::chrono::minutes(1), [&] { return othersDone_ != seen; })) {
        return false;
      }
      seen = othersDone_;
    }
    return true;
  }
  std::set<std::string> started() {
    const std::lock_guard lock(mutex_);
    return started_;
  }
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  const std::string gated_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> started_;
  std::size_t othersDone_ = 0;
  bool open_ = false;
};

// The files handed out so far, for one thread to add to while another waits.
class handedOutFiles {
 public:
  void add(const std::string& path) {
    {
      const std::lock_guard lock(mutex_);
      paths_.push_back(path);
    }
    added_.notify_all();
  }
  // Waits until `count` files have been handed out; false when that has not
  // happened within a minute.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, std::chrono::minutes(1), [&] { return paths_.size() >= count; });
  }
  std::vector<std::string> paths() {
    const std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<std::string> paths_;
};

// Waits until the walker stand-in is blocked handing over its next file; false
// when that has not happened within a minute.
bool walkerBlocked(SourceFileQueue& queue) {
  for (int i = 0; i < 60'000; ++i) {
    if (queue.blockedThreads() == 1) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(ReadingReadAheadTest, RunsAheadOfASlowOldestFileNoFurtherThanItsBound) {
  constexpr int kFiles = 16;
  struct boundCase {
    const char* name;
    std::size_t jobs;
    readAheadBound bound;
    std::vector<off_t> sizes;
    int slow;   // the file whose read waits
    int ahead;  // how many files are read, the slow one among them, while it waits
  };
  const boundCase cases[] = {
      {"the run's bound at two jobs", 2, readAheadBoundFor(2, 1024), {}, 0, 8},
      {"a slow file later in the run", 3, readAheadBound{5, 1 << 20}, {}, 4, 9},
      {"bytes: two files' worth", 2, readAheadBound{10, 400}, std::vector<off_t>(kFiles, 160), 0, 2},
      {"bytes: three files' worth", 2, readAheadBound{10, 400}, std::vector<off_t>(kFiles, 120), 0, 3},
      {"a large file still takes its job", 2, readAheadBound{10, 400}, {4000, 100, 100, 100}, 0, 2},
      {"files before bytes", 4, readAheadBound{6, 1 << 20}, {}, 0, 6},
      {"one job reads only what is asked for", 1, readAheadBoundFor(1, 1024), {}, 0, 1},
      {"one job, each file read when its turn comes", 1, readAheadBoundFor(1, 1024), {}, 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::vector<sourceFile> files = jpegs(dir, kFiles, c.sizes);
    Context ctx;
    SourceFileQueue queue(ctx);
    gatedReader reader(files[static_cast<std::size_t>(c.slow)].path);
    const MediaTypeList noMoreTypes;
    handedOutFiles handedOut;
    {
      ReadAhead reads(ctx, queue, contentReaders{reader, noMoreTypes}, c.jobs, c.bound, nullptr);
      walkerStandIn walker(queue, files);
      std::jthread loop([&] {
        for (;;) {
          auto next = reads.next();
          if (!next || !next->has_value()) {
            return;
          }
          handedOut.add((*next)->file.path);
        }
      });
      EXPECT_TRUE(reader.waitForGated());
      const bool othersRead = reader.waitForOthers(static_cast<std::size_t>(c.ahead - 1));
      EXPECT_TRUE(othersRead) << "the read-ahead stopped short while the slow file was read";
      EXPECT_TRUE(walkerBlocked(queue));
      // Every file before the slow one is handed out while it is read, and
      // none after it.
      EXPECT_TRUE(handedOut.waitFor(static_cast<std::size_t>(c.slow)));
      EXPECT_EQ(handedOut.paths().size(), static_cast<std::size_t>(c.slow));
      std::set<std::string> expected;
      for (int i = 0; i < c.ahead; ++i) {
        expected.insert(files[static_cast<std::size_t>(i)].path);
      }
      EXPECT_EQ(reader.started(), expected);
      reader.open();
    }
    std::vector<std::string> walkOrder;
    for (const sourceFile& file : files) {
      walkOrder.push_back(file.path);
    }
    EXPECT_EQ(handedOut.paths(), walkOrder);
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
    ReadAhead reads(run, queue, contentReaders{*reader, noMoreTypes}, jobs, readAheadBoundFor(jobs, 1024),
                    nullptr);
    walkerStandIn walker(queue, jpegs(dir, 1));
    auto next = reads.next();
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(next.error().is(Context::cancelledError()));
    EXPECT_FALSE(std::filesystem::exists(fake.binDir() + "/reads"));
  }
}

}  // namespace
}  // namespace zarn
