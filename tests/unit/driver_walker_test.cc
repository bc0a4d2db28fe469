/*
 * Checks a directory walk, the callback that picks source files out of it, and the age arithmetic
 * behind the mtime window, largely on real trees built in temporary directories. The first tests
 * turn the walk's callback calls into text lines and compare whole sequences, so that order, kind
 * and error are checked together. Later ones run the walk on a second thread that feeds a queue
 * while the test thread drains it; the walker closes the queue when it is done, and its error is
 * read after the join. The limits of the window and its saturation are tested on plain numbers,
 * without files.
 */
#include "driver/walker.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/queue.h"
#include "testutil.h"
#include "util/path.h"

namespace zarn {
namespace {

using testing::TempDir;

// One day in nanoseconds, 86,400 s times 10^9, the unit in which ages and windows are compared
// below. The tests that set file times count days in seconds instead.
constexpr std::int64_t kDay = 86'400'000'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Reads the kind from the mode bits the entry carries. A null entry has no mode to read and gives
// '!'; a socket or a device falls through to '?'.
char kindOf(const walkEntry* entry) {
  if (entry == nullptr) {
    return '!';
  }
  const mode_t mode = entry->stat().st_mode;
  return S_ISDIR(mode) ? 'd' : S_ISREG(mode) ? 'f' : S_ISLNK(mode) ? 'l' : S_ISFIFO(mode) ? 'p' : '?';
}

// Walks root and records each call as "<kind> <path>" (kind: d, f, l, p, or !
// when there is no entry), with " <- <error>" when the walk passed a failure.
// The hook may act on the tree or end the walk; by default failures end it.
struct recorder {
  std::vector<std::string> visits;
  // May be left empty. walk() then returns the error it was handed, so a failure ends the walk and
  // a call without one lets it go on.
  std::function<Error(const std::string&, const walkEntry*, const Error&)> hook;

  // Lines are appended to visits without clearing it first, so a test that wants a fresh record
  // makes a new recorder. The callback holds this, which must stay alive until walkTree returns.
  Error walk(const std::string& root) {
    return walkTree(root, [this](const std::string& p, const walkEntry* entry, const Error& err) {
      std::string line = std::string(1, kindOf(entry)) + " " + p;
      if (err) {
        line += " <- " + err.message();
      }
      if (entry != nullptr) {
        EXPECT_EQ(entry->name(), baseName(p)) << "the entry's name is its path's last element";
      }
      // Recorded before the hook runs, so the call on which the hook ends the walk still appears
      // in visits.
      visits.push_back(line);
      return hook ? hook(p, entry, err) : err;
    });
  }
};

void makeFifo(const std::string& path) {
  // ASSERT_EQ returns from this helper alone; the calling test goes on after a failure here.
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

void makeSymlink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Binding a Unix socket to a path creates the socket's file, and closing the descriptor does not
// remove it, so the entry stays in the tree for the walk to meet.
void makeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes size() + 1 bytes: a path as long as sun_path would
  // leave no room for the terminating NUL.
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << path;
  ::close(fd);
}

// Sets the access and modification times to now plus the offset in seconds; a negative offset puts
// the file in the past. -10 * 86400 makes it ten days old.
void setMtime(const std::string& path, std::int64_t secondsFromNow) {
  struct timespec times[2]{};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += secondsFromNow;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Names are ordered within their directory, not as whole paths. Directory "a" comes before "a.jpg"
// as its prefix, and its contents follow it at once; sorting whole paths would put "a.jpg" ahead
// of "a/x.jpg", since '.' is 0x2e and '/' is 0x2f.
TEST(DriverWalkerTest, DepthFirstInByteOrderWithoutFollowingLinks) {
  TempDir tmp;
  const std::string r = tmp / "src";
  tmp.write("src/B.jpg", "x");
  tmp.write("src/a/x.jpg", "x");
  tmp.write("src/a/b/y.jpg", "x");
  tmp.write("src/a/.h", "x");
  tmp.write("src/a.jpg", "x");
  tmp.write("src/Z.jpg", "x");
  tmp.write("src/_u", "x");
  // The name starts with byte 0xc3, which sorts after the ASCII names only when bytes are compared
  // as unsigned; as signed chars it would come first.
  tmp.write("src/\xc3\xa9.jpg", "x");
  ASSERT_EQ(::mkdir((r + "/empty").c_str(), 0755), 0);
  // The link points at a directory that has entries of its own, so following it would show up as
  // extra lines below "lnk".
  makeSymlink("a", r + "/lnk");
  makeFifo(r + "/pipe");

  recorder rec;
  EXPECT_FALSE(rec.walk(r));
  const std::vector<std::string> expected = {
      "d " + r,
      "f " + r + "/B.jpg",
      "f " + r + "/Z.jpg",
      "f " + r + "/_u",
      "d " + r + "/a",
      "f " + r + "/a/.h",
      "d " + r + "/a/b",
      "f " + r + "/a/b/y.jpg",
      "f " + r + "/a/x.jpg",
      "f " + r + "/a.jpg",
      "d " + r + "/empty",
      "l " + r + "/lnk",
      "p " + r + "/pipe",
      "f " + r + "/\xc3\xa9.jpg",
  };
  EXPECT_EQ(rec.visits, expected);
}

// The root's own line keeps the caller's spelling, while paths below it are joined in cleaned
// form: "./photos/" is reported as given, but its file as "photos/a.jpg".
TEST(DriverWalkerTest, RootPassedOnAsGivenPathsBelowItCleaned) {
  TempDir tmp;
  tmp.write("photos/a.jpg", "x");
  makeSymlink("photos", tmp / "lnk");
  struct rootCase {
    std::string root;
    std::vector<std::string> visits;
  };
  const rootCase cases[] = {
      {tmp / "photos", {"d " + tmp.path() + "/photos", "f " + tmp.path() + "/photos/a.jpg"}},
      {tmp.path() + "//photos/./", {"d " + tmp.path() + "//photos/./", "f " + tmp.path() + "/photos/a.jpg"}},
      {"./photos/", {"d ./photos/", "f photos/a.jpg"}},
      {".", {"d .", "l lnk", "d photos", "f photos/a.jpg"}},
      {"photos/a.jpg", {"f photos/a.jpg"}},
      {"./photos/../photos/a.jpg", {"f ./photos/../photos/a.jpg"}},
      // A link as the root is not followed, unless a "/" at its end makes the system resolve it.
      {"lnk", {"l lnk"}},
      {"lnk/", {"d lnk/", "f lnk/a.jpg"}},
  };
  // The relative roots in the table resolve against the temporary directory, so the working
  // directory is changed for as long as cwd lives.
  testing::ScopedCwd cwd(tmp.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    recorder rec;
    EXPECT_FALSE(rec.walk(c.root));
    EXPECT_EQ(rec.visits, c.visits);
  }
}

TEST(DriverWalkerTest, MissingRootIsReportedOnce) {
  TempDir tmp;
  const std::string root = tmp / "missing";
  recorder rec;
  Error err = rec.walk(root);
  EXPECT_EQ(err.message(), "lstat " + root + ": no such file or directory");
  EXPECT_TRUE(err.is(std::errc::no_such_file_or_directory));
  // With no root to look at, the one call has a null entry, hence the '!', and carries the same
  // error that the walk then returns.
  EXPECT_EQ(rec.visits, std::vector<std::string>{"! " + root + " <- " + err.message()});

  // The walk returns what the callback makes of the failure.
  recorder lenient;
  // The hook swallows the failure, so the walk reports success, though the single call was still
  // made.
  lenient.hook = [](const std::string&, const walkEntry*, const Error&) { return Error(); };
  EXPECT_FALSE(lenient.walk(root));
  EXPECT_EQ(lenient.visits.size(), 1U);
}

TEST(DriverWalkerTest, DirectoryIsReadWholeBeforeItIsReported) {
  TempDir tmp;
  const std::string r = tmp / "src";
  tmp.write("src/a/x.jpg", "x");
  recorder rec;
  rec.hook = [&](const std::string& p, const walkEntry*, const Error& err) {
    // By the time the callback sees "a", its names have been listed. late.jpg is created too late
    // to be among them, and the expected visits do without it.
    if (p == r + "/a") {
      tmp.write("src/a/late.jpg", "x");
    }
    return err;
  };
  EXPECT_FALSE(rec.walk(r));
  EXPECT_EQ(rec.visits, (std::vector<std::string>{"d " + r, "d " + r + "/a", "f " + r + "/a/x.jpg"}));
}

// The names of src are listed before a.jpg is visited, so b.jpg is still due when the hook deletes
// it. The lstat made on reaching it fails, and the callback gets a null entry with that error.
TEST(DriverWalkerTest, VanishedEntryIsAnLstatFailure) {
  TempDir tmp;
  const std::string r = tmp / "src";
  tmp.write("src/a.jpg", "x");
  tmp.write("src/b.jpg", "x");
  tmp.write("src/c.jpg", "x");
  const std::string lstatB = "lstat " + r + "/b.jpg: no such file or directory";
  for (bool endOnFailure : {true, false}) {
    SCOPED_TRACE(endOnFailure);
    // The first round deleted b.jpg, so it has to be put back for the second.
    tmp.write("src/b.jpg", "x");
    recorder rec;
    rec.hook = [&](const std::string& p, const walkEntry*, const Error& err) {
      if (p == r + "/a.jpg") {
        ::unlink((r + "/b.jpg").c_str());
      }
      // Returning an empty Error in place of the failure lets the walk carry on to c.jpg;
      // returning the failure ends it at b.jpg.
      return endOnFailure ? err : Error();
    };
    Error err = rec.walk(r);
    std::vector<std::string> expected = {"d " + r, "f " + r + "/a.jpg", "! " + r + "/b.jpg <- " + lstatB};
    if (endOnFailure) {
      EXPECT_EQ(err.message(), lstatB);
    } else {
      EXPECT_FALSE(err);
      expected.push_back("f " + r + "/c.jpg");
    }
    EXPECT_EQ(rec.visits, expected);
  }
}

TEST(DriverWalkerTest, ErrorFromCallbackEndsTheWalk) {
  TempDir tmp;
  const std::string r = tmp / "src";
  tmp.write("src/a/x.jpg", "x");
  tmp.write("src/b.jpg", "x");
  recorder rec;
  rec.hook = [&](const std::string& p, const walkEntry*, const Error&) {
    // The error is returned for directory "a", so neither its x.jpg nor its sibling b.jpg is
    // reached. It need not stem from a failure of the walk itself.
    return p == r + "/a" ? Error::make("stop") : Error();
  };
  EXPECT_EQ(rec.walk(r).message(), "stop");
  EXPECT_EQ(rec.visits, (std::vector<std::string>{"d " + r, "d " + r + "/a"}));
}

// Runs the walk in a child process without root's privileges, so that
// permission bits apply, and returns its record (or nullopt when privileges
// could not be dropped).
std::optional<std::vector<std::string>> walkUnprivileged(const std::string& root, bool endOnFailure) {
  // The record crosses from the child as one text, a visit per line and a last line "result: "
  // with the error's message, empty on success. The parent splits it again at the newlines.
  auto text = testing::reportFromChild([&] {
    if (!testing::dropRoot()) {
      ::_exit(77);
    }
    recorder rec;
    rec.hook = [&](const std::string&, const walkEntry*, const Error& err) {
      return endOnFailure ? err : Error();
    };
    Error err = rec.walk(root);
    std::string lines;
    for (const auto& line : rec.visits) {
      lines += line + "\n";
    }
    return lines + "result: " + err.message() + "\n";
  });
  if (!text) {
    return std::nullopt;
  }
  std::vector<std::string> lines;
  // Takes the text between start and the next newline, then moves start past that newline. "d
  // x\nresult: \n" gives "d x" and "result: "; text after the last newline would be dropped.
  for (std::size_t start = 0, end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text->substr(start, end - start));
  }
  return lines;
}

TEST(DriverWalkerTest, UnreadableDirectoryIsAnOpenFailure) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // reachable for the unprivileged child
  const std::string r = tmp / "src";
  tmp.write("src/a.jpg", "x");
  tmp.write("src/locked/inner.jpg", "x");
  tmp.write("src/z.jpg", "x");
  // Without permission bits the directory can still be examined by lstat, which needs search
  // permission on its parent alone, but it cannot be opened. So it is reported as 'd' with an open
  // error, not as '!'.
  ASSERT_EQ(::chmod((r + "/locked").c_str(), 0), 0);
  const std::string openLocked = "open " + r + "/locked: permission denied";

  auto ended = walkUnprivileged(r, true);
  if (!ended) {
    GTEST_SKIP() << "could not run the walk without root's privileges";
  }
  EXPECT_EQ(*ended,
            (std::vector<std::string>{"d " + r, "f " + r + "/a.jpg", "d " + r + "/locked <- " + openLocked,
                                      "result: " + openLocked}));
  // When the callback lets the walk go on, the unreadable directory's entries
  // are still not visited.
  auto lenient = walkUnprivileged(r, false);
  // The run above already managed to drop privileges, so a missing record here is a failure and no
  // reason to skip.
  ASSERT_TRUE(lenient);
  EXPECT_EQ(*lenient,
            (std::vector<std::string>{"d " + r, "f " + r + "/a.jpg", "d " + r + "/locked <- " + openLocked,
                                      "f " + r + "/z.jpg", "result: "}));
}

TEST(DriverWalkerTest, VeryDeepTreeIsWalkedWithoutRecursion) {
  TempDir tmp;
  constexpr int kDepth = 1000;
  int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Builds the chain through descriptors, each directory made and opened relative to the one
  // above, so no long path is needed. The previous descriptor is closed before the check on the
  // next, which keeps just one level open.
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  int file = ::openat(fd, "deep.jpg", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);

  std::size_t dirs = 0;
  std::string lastFile;
  Error err = walkTree(tmp.path(), [&](const std::string& p, const walkEntry* entry, const Error& failure) {
    if (entry != nullptr && entry->isDir()) {
      ++dirs;
    } else {
      lastFile = p;
    }
    return failure;
  });
  EXPECT_FALSE(err) << err.message();
  // The chain has 1000 directories and the root is reported as one more, 1001 in all.
  EXPECT_EQ(dirs, static_cast<std::size_t>(kDepth) + 1);
  std::string expected = tmp.path();
  for (int i = 0; i < kDepth; ++i) {
    expected += "/d";
  }
  EXPECT_EQ(lastFile, expected + "/deep.jpg");

  // Take the chain down from the bottom, sparing the temp dir's cleanup the depth.
  ::unlink((expected + "/deep.jpg").c_str());
  // Cutting two characters removes one "/d", so each round deletes the deepest directory left.
  // After 1000 rounds the path is the temporary directory itself, which stays.
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::rmdir(expected.c_str()), 0) << expected.size();
    expected.resize(expected.size() - 2);
  }
}

// Runs a walk with the run's callback in a walk task and collects what the
// receiving side takes, the way the transfer task would.
struct candidateRun {
  std::vector<sourceFile> taken;
  Error err;

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& file : taken) {
      out.push_back(file.path);
    }
    return out;
  }
};

// The walk runs on its own thread while this one drains the queue, so that offers are taken up as
// they are made.
candidateRun collectCandidates(const std::string& root, std::int64_t mtime) {
  Context ctx;
  SourceFileQueue queue(ctx);
  candidateRun run;
  std::thread walker([&] {
    run.err = walkTree(root, sourceWalkCallback(mtime, queue, nullptr, /*companions=*/false));
    // Closing comes after the walk whether it succeeded or failed; it is what ends the receive
    // loop below and lets the join be reached.
    queue.close();
  });
  while (auto file = queue.receive()) {
    run.taken.push_back(std::move(*file));
  }
  walker.join();
  // Cancelled after the join, so cancellation cannot cut the walk short or change run.err.
  ctx.cancel();
  return run;
}

TEST(DriverWalkerTest, TakesRegularFilesWhoseOwnNameIsNotHidden) {
  TempDir tmp;
  const std::string r = tmp / "src";
  tmp.write("src/.photo.jpg", "x");
  tmp.write("src/.thumbs/x.jpg", "xy");
  tmp.write("src/a/.b.jpg", "x");
  tmp.write("src/a/c.jpg", "xyz");
  tmp.write("src/B.JPG", "");
  makeSymlink("a/c.jpg", r + "/link.jpg");
  makeSymlink("a", r + "/dirlink");
  makeFifo(r + "/pipe.jpg");
  makeSocket(r + "/sock.jpg");

  candidateRun run = collectCandidates(r, 0);
  EXPECT_FALSE(run.err) << run.err.message();
  // The dot rule applies to the file's own name: .thumbs/x.jpg is taken although its directory is
  // hidden, while .photo.jpg and a/.b.jpg are not. The empty B.JPG counts as a regular file like
  // the others.
  EXPECT_EQ(run.paths(), (std::vector<std::string>{r + "/.thumbs/x.jpg", r + "/B.JPG", r + "/a/c.jpg"}));
  ASSERT_EQ(run.taken.size(), 3U);
  const fileInfo& info = run.taken[2].info;
  EXPECT_EQ(info.name, "c.jpg");
  EXPECT_EQ(info.platform.st_size, 3);
  EXPECT_TRUE(S_ISREG(info.platform.st_mode));
  EXPECT_EQ(info.platform.st_mode & 0777, 0644U);
}

// A root that is a file goes through the same rules as an entry below one. A hidden name or a link
// yields nothing and is no error; a missing root is one.
TEST(DriverWalkerTest, RootThatIsNoDirectory) {
  TempDir tmp;
  tmp.write("x.jpg", "x");
  tmp.write(".x.jpg", "x");
  makeSymlink("x.jpg", tmp / "link.jpg");
  struct rootCase {
    std::string root;
    std::vector<std::string> taken;
  };
  const rootCase cases[] = {
      {tmp / "x.jpg", {tmp / "x.jpg"}},
      {tmp.path() + "/./x.jpg", {tmp.path() + "/./x.jpg"}},  // passed on unchanged
      {tmp / ".x.jpg", {}},
      {tmp / "link.jpg", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    candidateRun run = collectCandidates(c.root, 0);
    EXPECT_FALSE(run.err) << run.err.message();
    EXPECT_EQ(run.paths(), c.taken);
  }
  candidateRun missing = collectCandidates(tmp / "missing", 0);
  EXPECT_EQ(missing.err.message(), "lstat " + tmp / "missing" + ": no such file or directory");
  EXPECT_TRUE(missing.taken.empty());
}

// The files lie at least a day from the 30-day limit, so the time that passes between setting them
// up and walking them does not change a result.
TEST(DriverWalkerTest, MtimeWindowOnRealFiles) {
  TempDir tmp;
  const std::string r = tmp / "src";
  const std::int64_t day = 86400;
  setMtime(tmp.write("src/future10", "x"), 10 * day);
  setMtime(tmp.write("src/future40", "x"), 40 * day);
  setMtime(tmp.write("src/past10", "x"), -10 * day);
  setMtime(tmp.write("src/past31", "x"), -31 * day);
  struct windowCase {
    std::int64_t mtime;
    std::vector<std::string> taken;
  };
  const windowCase cases[] = {
      {0, {"future10", "future40", "past10", "past31"}},
      {30, {"future40", "past31"}},
      {-30, {"future10", "future40", "past10"}},
      {kMax, {}},
      {kMin, {"future10", "future40", "past10", "past31"}},
  };
  // 30 takes what lies at least 30 days from now on either side, hence future40 as well as past31.
  // -30 takes what was modified less than 30 days ago, and files dated in the future with it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtime);
    candidateRun run = collectCandidates(r, c.mtime);
    EXPECT_FALSE(run.err);
    std::vector<std::string> names;
    for (const auto& file : run.taken) {
      names.push_back(file.info.name);
    }
    EXPECT_EQ(names, c.taken);
  }
}

// What a feeding walk with counters finds, beside what a counting walk of
// the same tree counts, by the same rules.
struct bothWalks {
  progressSnapshot fed;
  progressSnapshot counted;
  std::size_t handedOn = 0;
};

// The feeding walk needs a thread and a drained queue; the counting walk has no queue and runs
// straight through afterwards. Each has its own runProgress, so neither adds to the other's
// numbers, and the snapshots are taken once both are done.
bothWalks walkBothWays(const std::string& root, std::int64_t mtime, bool companions) {
  bothWalks out;
  runProgress feeding(progressStyle{}, {});
  Context ctx;
  SourceFileQueue queue(ctx);
  std::thread walker([&] {
    EXPECT_FALSE(walkTree(root, sourceWalkCallback(mtime, queue, &feeding, companions)));
    queue.close();
  });
  while (queue.receive()) {
    ++out.handedOn;
  }
  walker.join();
  ctx.cancel();
  runProgress counting(progressStyle{}, {});
  EXPECT_FALSE(walkTree(root, sourceWalkCallback::counting(mtime, counting, companions)));
  out.fed = feeding.snapshot();
  out.counted = counting.snapshot();
  return out;
}

// Five files are found: the hidden one, the link and the pipe are left out. Their sizes are 10, 5,
// 9, 3 and 4 bytes, 31 together. With 30, old.jpg and the CR2 remain, 19 bytes; with companions
// the whole IMG_1 group of 16 joins old.jpg, which makes 26.
TEST(DriverWalkerTest, ACountingWalkCountsWhatTheFeedingWalkFinds) {
  TempDir tmp;
  const std::string r = tmp / "src";
  const std::int64_t day = 86400;
  tmp.write("src/.hidden.jpg", "hidden");
  setMtime(tmp.write("src/a/old.jpg", "0123456789"), -40 * day);
  tmp.write("src/a/new.jpg", "01234");
  setMtime(tmp.write("src/b/IMG_1.CR2", "raw bytes"), -40 * day);
  tmp.write("src/b/IMG_1.xmp", "xmp");
  tmp.write("src/b/IMG_1.JPG", "jpeg");
  makeSymlink("a/new.jpg", r + "/link.jpg");
  makeFifo(r + "/pipe.jpg");
  struct countCase {
    std::int64_t mtime;
    bool companions;
    std::uint64_t found;
    std::uint64_t taken;
    std::uint64_t takenBytes;
  };
  const countCase cases[] = {
      {0, false, 5, 5, 31},
      {30, false, 5, 2, 19},
      {-30, false, 5, 3, 12},
      // A group goes whole when -mtime takes any of its names; the loop
      // settles it by its primary, IMG_1.CR2.
      {30, true, 5, 4, 26},
      {-30, true, 5, 4, 21},
  };
  for (const auto& c : cases) {
    // Written with a leading "::" because plain testing names zarn's own namespace here, the one
    // TempDir comes from.
    SCOPED_TRACE(::testing::Message() << "mtime " << c.mtime << (c.companions ? ", families" : ""));
    const bothWalks walks = walkBothWays(r, c.mtime, c.companions);
    const progressSnapshot& fed = walks.fed;
    const progressSnapshot& counted = walks.counted;
    EXPECT_EQ(fed.found, c.found);
    // The feeding walk has no field for taken files, so the number is what was found less what the
    // mtime rule skipped. The counting walk keeps it directly in countedTaken.
    EXPECT_EQ(fed.found - fed.count(fileOutcome::skippedByMtime), c.taken);
    EXPECT_EQ(fed.bytesFound - fed.bytesSkipped, c.takenBytes);
    EXPECT_EQ(counted.counted, c.found);
    EXPECT_EQ(counted.countedTaken, c.taken);
    EXPECT_EQ(counted.bytesCountedTaken, c.takenBytes);
    EXPECT_EQ(counted.found, 0U) << "a counting walk finds nothing for the run";
    EXPECT_EQ(counted.handled(), 0U);
    EXPECT_GT(walks.handedOn, 0U);
  }
}

TEST(DriverWalkerTest, AgeWindowEdges) {
  EXPECT_EQ(ageWindow(0), 0);
  EXPECT_EQ(ageWindow(30), 30 * kDay);
  EXPECT_EQ(ageWindow(-30), -30 * kDay);
  // 106751 days are 9,223,286,400 s, which still fit in 64 bits of nanoseconds; one day more is
  // 9,223,372,800 s, beyond the limit of about 9,223,372,036.85 s.
  EXPECT_EQ(ageWindow(106751), 106751 * kDay);
  EXPECT_EQ(ageWindow(-106751), -106751 * kDay);
  // Beyond ±106751 days the window holds at the ends of the range.
  EXPECT_EQ(ageWindow(106752), kMax);
  EXPECT_EQ(ageWindow(-106752), kMin);
  EXPECT_EQ(ageWindow(kMax), kMax);
  EXPECT_EQ(ageWindow(kMin), kMin);

  struct windowCase {
    std::int64_t mtime;
    std::int64_t age;
    bool taken;
  };
  // Ages are modification time minus now, so the past is negative. A positive window takes an age
  // whose distance from zero reaches it, the limit included; a negative one takes ages strictly
  // greater than itself, so exactly -30 days is out.
  const windowCase cases[] = {
      {30, -10 * kDay, false},
      {30, -30 * kDay, true},
      {30, -30 * kDay + 1, false},
      {30, -400 * kDay, true},
      {30, 10 * kDay, false},
      {30, 30 * kDay - 1, false},
      {30, 30 * kDay, true},
      {30, 40 * kDay, true},
      {-30, -10 * kDay, true},
      {-30, -30 * kDay + 1, true},
      {-30, -30 * kDay, false},
      {-30, -31 * kDay, false},
      {-30, 1, true},
      {-30, 40 * kDay, true},
      {0, kMin, true},
      {0, kMax, true},
      // Saturated windows and clamped ages.
      {kMax, -400 * kDay, false},
      {kMax, kMax - 1, false},
      {kMax, kMax, true},
      {kMax, kMin, true},  // |most negative| is taken as the largest count
      {kMin, kMin + 1, true},
      {kMin, 0, true},
      {kMin, kMin, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mtime) + " days, age " + std::to_string(c.age));
    EXPECT_EQ(insideAgeWindow(ageWindow(c.mtime), c.age), c.taken);
  }
}

TEST(DriverWalkerTest, AgeIsClampedOnlyBeyondTheRange) {
  struct ageCase {
    struct timespec modified;
    struct timespec now;
    std::int64_t age;
  };
  // In the first row 7 s less 5 ns make 6,999,999,995. In the last, 9,223,372,037 s exceed the
  // range as nanoseconds, but taking off 999,999,999 ns gives a value that fits, so clamping
  // before the nanoseconds are applied would be wrong.
  const ageCase cases[] = {
      {{10, 5}, {3, 10}, 6'999'999'995},
      {{3, 10}, {10, 5}, -6'999'999'995},
      {{kMax, 999'999'999}, {0, 0}, kMax},
      {{kMin, 0}, {1'700'000'000, 0}, kMin},
      {{kMax, 0}, {kMin, 0}, kMax},
      // The seconds alone overflow, the nanoseconds bring it back in range.
      {{9'223'372'037, 0}, {0, 999'999'999}, 9'223'372'036'000'000'001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    EXPECT_EQ(ageOf(c.modified, c.now), c.age);
  }
}

// The context is cancelled before the walk starts, yet hidden files are examined as usual, since
// they are not offered to the queue. The first file that is offered brings the cancellation back
// as an error.
TEST(DriverWalkerTest, CancelledRunStopsAtTheNextOffer) {
  TempDir tmp;
  const std::string r = tmp / "src";
  tmp.write("src/.a", "x");
  tmp.write("src/d/.b", "x");
  tmp.write("src/d/e/.c", "x");
  for (bool withCandidate : {false, true}) {
    SCOPED_TRACE(withCandidate);
    if (withCandidate) {
      // z.jpg sorts after ".b" and "e" in its directory, so the rest of the tree has been seen
      // when it is offered.
      tmp.write("src/d/z.jpg", "x");
    }
    Context ctx;
    SourceFileQueue queue(ctx);
    ctx.cancel();
    sourceWalkCallback callback(0, queue, nullptr, /*companions=*/false);
    std::vector<std::string> seen;
    Error err = walkTree(r, [&](const std::string& p, const walkEntry* entry, const Error& failure) {
      // Noted before the real callback is called, so the path whose offer fails is in the list
      // too.
      seen.push_back(p);
      return callback(p, entry, failure);
    });
    std::vector<std::string> expected = {r, r + "/.a", r + "/d", r + "/d/.b", r + "/d/e", r + "/d/e/.c"};
    if (withCandidate) {
      // Everything before the candidate is examined; the offer ends the walk.
      expected.push_back(r + "/d/z.jpg");
      EXPECT_EQ(err.message(), "context canceled");
    } else {
      EXPECT_FALSE(err) << "a walk without a further candidate runs to its end";
    }
    EXPECT_EQ(seen, expected);
  }
}

}  // namespace
}  // namespace zarn
