/*
 * Tests the calls through which transfers touch the file system and what NamingLadder builds from
 * them: making directory chains and naming copied files. FileSystemCalls is checked against the
 * real system first. Later tests derive from it to note, count, delay or fail a call before
 * passing it to the base, and hand the derived object to a ladder or to NameChangesOneAtATime. The
 * overridden methods are const, so what they record is mutable, under a mutex or atomic where
 * threads share it. Tests with threads join them before they read the results.
 */
#include "transfer/file_system_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "path_forms.h"
#include "testutil.h"
#include "transfer/atomic_file.h"
#include "transfer/copy_move.h"
#include "util/fs.h"

namespace zarn {
namespace {

using testing::readFileText;
using testing::TempDir;

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the name itself, so even a dangling link counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A directory is listed in no fixed order, so the names are sorted before they are compared. The
// list is taken by value to leave the caller's order alone: c, .a and b become ".a b c".
std::string joined(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : " ") + name;
  }
  return text;
}

// Every "~" of text replaced by root.
std::string under(const std::string& root, const std::string& text) {
  std::string out;
  for (char c : text) {
    // With root /tmp/x, "mkdir ~/new" becomes "mkdir /tmp/x/new".
    out += c == '~' ? root : std::string(1, c);
  }
  return out;
}

Fd opened(const std::string& path, int flags) {
  auto fd = openFile(path, flags, 0644);
  EXPECT_TRUE(fd.has_value()) << path;
  // After a failed open the caller gets an empty Fd and goes on; the failure is already reported
  // above.
  return fd ? std::move(*fd) : Fd();
}

TEST(TransferFileSystemCallsTest, TheRealCallsDoWhatTheySayOrFailAsOpPathReason) {
  const FileSystemCalls& calls = FileSystemCalls::system();
  struct Case {
    const char* name;
    // Makes the call in d and returns its message, "~" standing for d; a call
    // that succeeds but leaves the wrong thing says what is wrong.
    std::function<std::string(const TempDir& d)> call;
    std::string want;
  };
  // 3 * 1048576 + 5 = 3145733 bytes. A write that stopped at a round chunk size would lose the
  // tail, and the comparison with the file would show it.
  const std::string bytes((3 << 20) + 5, 'x');
  const Case cases[] = {
      {"mkdir",
       [&](const TempDir& d) {
         Error made = calls.mkdir(d / "new", 0700);
         // An Error tests true when it holds a failure and has an empty message when it does not.
         // So this gives the failure's message, an empty string for a directory really made, or a
         // text that cannot match the expected one.
         return made || isDir(d / "new") ? made.message() : "no directory made";
       },
       ""},
      {"mkdir of a name taken",
       [&](const TempDir& d) { return calls.mkdir(d.write("taken", ""), 0700).message(); },
       "mkdir ~/taken: file exists"},
      {"mkdir under a missing parent",
       [&](const TempDir& d) { return calls.mkdir(d / "gone/new", 0700).message(); },
       "mkdir ~/gone/new: no such file or directory"},
      {"write of a whole buffer",
       [&](const TempDir& d) {
         Fd out = opened(d / "out", O_WRONLY | O_CREAT | O_EXCL);
         Error written = calls.write(out, d / "out", bytes.data(), bytes.size());
         return written || readFileText(d / "out") == bytes ? written.message() : "other bytes written";
       },
       ""},
      {"write to a file open only for reading",
       [&](const TempDir& d) {
         Fd in = opened(d.write("in", ""), O_RDONLY);
         return calls.write(in, d / "in", bytes.data(), bytes.size()).message();
       },
       "write ~/in: bad file descriptor"},
      {"sync of an open file",
       [&](const TempDir& d) { return calls.sync(opened(d.write("f", "x"), O_RDWR), d / "f").message(); },
       ""},
      {"sync of no open file", [&](const TempDir& d) { return calls.sync(Fd(), d / "f").message(); },
       "sync ~/f: bad file descriptor"},
      {"syncDirectory", [&](const TempDir& d) { return calls.syncDirectory(d.path()).message(); }, ""},
      {"syncDirectory of a missing directory",
       [&](const TempDir& d) { return calls.syncDirectory(d / "gone").message(); },
       "sync ~/gone: no such file or directory"},
      {"syncDirectory of a file",
       [&](const TempDir& d) { return calls.syncDirectory(d.write("f", "")).message(); },
       "sync ~/f: not a directory"},
      {"readDirNames",
       [&](const TempDir& d) {
         d.write("dir/b", "");
         d.write("dir/.a", "");
         // A subdirectory and a name with a leading dot are to be listed like a plain file, while
         // . and .. are left out.
         std::filesystem::create_directory(d / "dir/c");
         auto names = calls.readDirNames(d / "dir");
         return names ? joined(*names) : names.error().message();
       },
       ".a b c"},
      {"readDirNames of a missing directory",
       [&](const TempDir& d) {
         auto names = calls.readDirNames(d / "gone");
         return names ? joined(*names) : names.error().message();
       },
       "open ~/gone: no such file or directory"},
      {"readDirNames of a file",
       [&](const TempDir& d) {
         auto names = calls.readDirNames(d.write("f", ""));
         return names ? joined(*names) : names.error().message();
       },
       "open ~/f: not a directory"},
      {"openExisting, for writing",
       [&](const TempDir& d) {
         auto file = calls.openExisting(d.write("f", "old"));
         if (!file) {
           return file.error().message();
         }
         // Overwriting from the start gives "new"; a file opened for appending would end up as
         // "oldnew". The equal lengths leave open whether opening truncates.
         Error written = calls.write(*file, d / "f", "new", 3);
         return written ? written.message() : readFileText(d / "f");
       },
       "new"},
      {"openExisting of a missing file",
       [&](const TempDir& d) {
         auto file = calls.openExisting(d / "gone");
         return file ? std::string() : file.error().message();
       },
       "open ~/gone: no such file or directory"},
      {"openExisting of a symbolic link",
       [&](const TempDir& d) {
         std::filesystem::create_symlink(d.write("target", "kept"), d / "link");
         auto file = calls.openExisting(d / "link");
         return file ? std::string() : file.error().message();
       },
       "open ~/link: too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EXPECT_EQ(c.call(dir), under(dir.path(), c.want));
  }
}

// Notes each call it is handed ("OP PATH", PATH relative to `root` as "~"),
// then makes the real one.
struct NotingCalls : FileSystemCalls {
  // Has to be set before the first call. Calls not overridden below, stat among them, go to the
  // real ones without a note, so expected lists leave them out.
  std::string root;
  mutable std::mutex mutex;
  mutable std::vector<std::string> calls;

  std::string relative(const std::string& path) const {
    // With root /tmp/x, "/tmp/x/a" is noted as "~/a" and the root itself as "~".
    return path.starts_with(root) ? "~" + path.substr(root.size()) : path;
  }
  void note(const std::string& op, const std::string& path) const {
    const std::lock_guard lock(mutex);
    calls.push_back(op + " " + relative(path));
  }
  std::vector<std::string> taken() const {
    const std::lock_guard lock(mutex);
    // Hands over the list and leaves it empty, so the next check sees only the calls made since.
    return std::exchange(calls, {});
  }

  Result<Fd> openExisting(const std::string& path) const override {
    // The note comes before the real call, so a call that fails is on the list as well.
    note("openExisting", path);
    return FileSystemCalls::openExisting(path);
  }
  Error mkdir(const std::string& path, mode_t mode) const override {
    note("mkdir", path);
    return FileSystemCalls::mkdir(path, mode);
  }
  Error write(const Fd& out, const std::string& path, const void* data, std::size_t size) const override {
    note("write", path);
    return FileSystemCalls::write(out, path, data, size);
  }
  Error sync(const Fd& file, const std::string& path) const override {
    note("sync", path);
    return FileSystemCalls::sync(file, path);
  }
  Error syncDirectory(const std::string& dir) const override {
    note("syncDirectory", dir);
    return FileSystemCalls::syncDirectory(dir);
  }
  Result<std::vector<std::string>> readDirNames(const std::string& dir) const override {
    note("readDirNames", dir);
    return FileSystemCalls::readDirNames(dir);
  }
};

TEST(TransferNameChangesTest, EachCallReachesTheCallsWithin) {
  TempDir dir;
  NotingCalls inner;
  inner.root = dir.path();
  // The wrapper has to pass each call to inner. One that fell back on its own base would still
  // succeed on the real file system, but would go round whatever the inner calls do.
  const NameChangesOneAtATime calls(inner);
  const std::string file = dir.write("f", "x");
  Fd fd = opened(file, O_RDWR);
  struct Case {
    const char* name;
    std::function<bool()> call;  // true when the call succeeded
    std::string noted;
  };
  const Case cases[] = {
      {"openExisting", [&] { return calls.openExisting(file).has_value(); }, "openExisting ~/f"},
      {"mkdir", [&] { return calls.mkdir(dir / "d", 0755).ok(); }, "mkdir ~/d"},
      {"write", [&] { return calls.write(fd, file, "y", 1).ok(); }, "write ~/f"},
      {"sync", [&] { return calls.sync(fd, file).ok(); }, "sync ~/f"},
      {"syncDirectory", [&] { return calls.syncDirectory(dir.path()).ok(); }, "syncDirectory ~"},
      {"readDirNames", [&] { return calls.readDirNames(dir.path()).has_value(); }, "readDirNames ~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.call());
    EXPECT_EQ(inner.taken(), std::vector<std::string>{c.noted});
  }
}

// Counts the name changes it is handed that overlap one another. Each is held
// open over a few yields of the thread, so that two not kept apart are most
// likely seen together; kept apart, none ever is.
struct OverlapCounter : FileSystemCalls {
  mutable std::atomic<int> inside{0};
  mutable std::atomic<int> overlaps{0};
  mutable std::atomic<int> mkdirs{0};

  template <class Call>
  auto nameChange(Call call) const {
    // The first thread in brings the count to 1. A second that enters before the first has left
    // brings it to 2 and is counted as an overlap.
    if (++inside > 1) {
      ++overlaps;
    }
    for (int i = 0; i < 50; ++i) {
      std::this_thread::yield();
    }
    // The real call runs while inside is still raised, so its whole duration counts. The return
    // type is deduced because some calls give an Error and others a Result.
    auto outcome = call();
    --inside;
    return outcome;
  }

  Error mkdir(const std::string& path, mode_t mode) const override {
    ++mkdirs;
    return nameChange([&] { return FileSystemCalls::mkdir(path, mode); });
  }
  Result<Fd> createExclusive(const std::string& path, mode_t mode) const override {
    return nameChange([&] { return FileSystemCalls::createExclusive(path, mode); });
  }
  Error linkOpenFile(const Fd& file, const std::string& newPath) const override {
    return nameChange([&] { return FileSystemCalls::linkOpenFile(file, newPath); });
  }
  Error link(const std::string& oldPath, const std::string& newPath) const override {
    return nameChange([&] { return FileSystemCalls::link(oldPath, newPath); });
  }
  Error renameNoReplace(const std::string& oldPath, const std::string& newPath) const override {
    return nameChange([&] { return FileSystemCalls::renameNoReplace(oldPath, newPath); });
  }
  Error rename(const std::string& oldPath, const std::string& newPath) const override {
    return nameChange([&] { return FileSystemCalls::rename(oldPath, newPath); });
  }
  Error unlink(const std::string& path) const override {
    return nameChange([&] { return FileSystemCalls::unlink(path); });
  }
};

// Directories made while copies in flight name their files, as the transfer
// loop makes them: no mkdir overlaps a name change of another thread.
TEST(TransferNameChangesTest, MkdirIsMadeOneAtATimeWithTheOtherNameChanges) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kDirsEach = 8;
  TempDir dir;
  const std::string src = dir.write("a.jpg", "jpeg");
  OverlapCounter calls;
  NamingLadder ladder(calls);
  // One slot per thread, allocated before the threads start, so no lock is needed.
  std::vector<std::string> failures(kThreads);
  {
    // The block ends the life of the jthreads, whose destructors join, so failures and counters
    // are read only when the work is done.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < kDirsEach; ++i) {
          const std::string sub = dir / ("t" + std::to_string(t) + "/" + std::to_string(i) + "/x");
          failures[t] += ladder.makeDirAll(sub, 0755).message();
          const sourceAtHand in(src);
          failures[t] += copyOpenFile(in, sub + "/a.jpg", ladder, copyCheck::none).message();
        }
      });
    }
  }
  for (std::size_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << t;
    for (std::size_t i = 0; i < kDirsEach; ++i) {
      EXPECT_EQ(readFileText(dir / ("t" + std::to_string(t) + "/" + std::to_string(i) + "/x/a.jpg")), "jpeg");
    }
  }
  // Each thread makes 1 + 2 * 8 = 17 directories, 4 * 17 = 68 in all. Without this count,
  // directories made by another route would leave the overlap check with nothing to see.
  EXPECT_EQ(static_cast<std::size_t>(calls.mkdirs.load()), kThreads * (1 + 2 * kDirsEach))
      << "a mkdir went around the calls";
  EXPECT_EQ(calls.overlaps.load(), 0);
}

// A file system without unnamed files, a no-replace rename or links (exFAT
// through FUSE) that notes every name change in the order made, with the
// thread that made it.
struct ClaimingCalls : testing::RefusingCalls {
  ClaimingCalls() {
    unnamedFiles = EOPNOTSUPP;
    noReplaceFlag = EINVAL;
    links = EPERM;
  }
  mutable std::mutex mutex;
  mutable std::vector<std::pair<int, std::string>> changes;

  void note(const std::string& change) const {
    const std::lock_guard lock(mutex);
    // Noted before the real call, with the lock held through the yields below. A thread that
    // arrives meanwhile waits for it and can be the next on the list, which is what the test wants
    // to catch between a claim and its rename.
    changes.emplace_back(testing::threadSerial(), change);
    for (int i = 0; i < 20; ++i) {
      std::this_thread::yield();  // room for another thread to come between
    }
  }
  Result<Fd> createExclusive(const std::string& path, mode_t mode) const override {
    note("create " + path);
    return RefusingCalls::createExclusive(path, mode);
  }
  Error rename(const std::string& oldPath, const std::string& newPath) const override {
    // Only the new name is noted, since that is what has to match the claim.
    note("rename " + newPath);
    return RefusingCalls::rename(oldPath, newPath);
  }
  Error unlink(const std::string& path) const override {
    note("remove " + path);
    return RefusingCalls::unlink(path);
  }
  Error mkdir(const std::string& path, mode_t mode) const override {
    note("mkdir " + path);
    return RefusingCalls::mkdir(path, mode);
  }
};

TEST(TransferNameChangesTest, AClaimAndTheRenameOverItAreOneStep) {
  // Copies from several threads at once, each named over a claimed name: no
  // other name change comes between a claim and its rename, so a kill leaves
  // the empty claim only for the time of one rename.
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kFilesEach = 6;
  TempDir dir;
  const std::string src = dir.write("a.jpg", "jpeg");
  ClaimingCalls calls;
  NamingLadder ladder(calls);
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < kFilesEach; ++i) {
          const sourceAtHand in(src);
          failures[t] += copyOpenFile(in, dir / ("t" + std::to_string(t) + "-" + std::to_string(i) + ".jpg"),
                                      ladder, copyCheck::none)
                             .message();
        }
      });
    }
  }
  for (const std::string& failure : failures) {
    EXPECT_EQ(failure, "");
  }
  const std::lock_guard lock(calls.mutex);
  std::size_t claims = 0;
  for (std::size_t k = 0; k < calls.changes.size(); ++k) {
    const auto& [thread, change] = calls.changes[k];
    // With unnamed files refused, the data goes into a temporary file with /.zarn- in its path,
    // then the final name is created empty as a claim and the temporary file is renamed over it.
    if (!change.starts_with("create ") || change.find("/.zarn-") != std::string::npos) {
      continue;  // a hidden temporary file, not a claim
    }
    ++claims;
    // Stops the test here if a claim is the last change, as the next line reads the entry after
    // it.
    ASSERT_LT(k + 1, calls.changes.size());
    // substr(7) drops "create ". After "create D/t0-1.jpg" the next entry must be "rename
    // D/t0-1.jpg" by the same thread.
    EXPECT_EQ(calls.changes[k + 1], std::make_pair(thread, "rename " + change.substr(7)))
        << "something came between the claim of " << change.substr(7) << " and its rename";
  }
  // 4 * 6 = 24 claims. With none found, the loop above would pass without checking anything.
  EXPECT_EQ(claims, kThreads * kFilesEach);
}

TEST(TransferMakeDirAllTest, CreatesEveryMissingParentAndRefusesWhatIsInTheWay) {
  TempDir dir;
  NamingLadder ladder(FileSystemCalls::system());
  EXPECT_EQ(ladder.makeDirAll(dir / "a/b/c", 0755).message(), "");
  EXPECT_TRUE(isDir(dir / "a/b/c"));
  EXPECT_EQ(ladder.makeDirAll(dir / "a/b", 0755).message(), "");  // already there: no failure

  dir.write("file", "in the way");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    const char* path;
    std::string want;
  };
  // A file at the end of the path or above it is reported under the whole path asked for. Behind
  // the dangling link the look-up finds nothing, so a mkdir is tried, and it fails because the
  // link already holds the name.
  const Case cases[] = {
      {"file", "mkdir ~/file: not a directory"},
      {"file/sub", "mkdir ~/file/sub: not a directory"},
      {"dangling/sub", "mkdir ~/dangling: file exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ladder.makeDirAll(dir / c.path, 0755).message(), under(dir.path(), c.want));
  }
  EXPECT_EQ(readFileText(dir / "file"), "in the way");
  EXPECT_FALSE(exists(dir / "nowhere"));
}

// NotingCalls that also fail as a test asks, or let another process act
// right before a mkdir: each map is keyed by a path relative to root ("~/a").
struct FaultyDirCalls : NotingCalls {
  // The three maps give the errno to fail with; a path not listed goes on to the real call.
  std::map<std::string, int> failingLookUp;
  std::map<std::string, int> failingMkdir;
  std::map<std::string, int> failingFlush;
  std::set<std::string> madeByAnother;   // a directory put there before the mkdir
  std::set<std::string> takenByAnother;  // a file put there before the mkdir

  Result<struct stat> stat(const std::string& path) const override {
    if (auto fault = failingLookUp.find(relative(path)); fault != failingLookUp.end()) {
      // Look-ups are never noted, whether they fail or not. The error says stat, yet the test
      // below expects mkdir in the message: the ladder reports a refused look-up under its own
      // operation.
      return std::unexpected(Error::fromErrno("stat", path, fault->second));
    }
    return NotingCalls::stat(path);
  }
  Error mkdir(const std::string& path, mode_t mode) const override {
    if (auto fault = failingMkdir.find(relative(path)); fault != failingMkdir.end()) {
      note("mkdir", path);
      return Error::fromErrno("mkdir", path, fault->second);
    }
    // Made by the bare system call, so no note appears; the real mkdir that follows then finds the
    // name taken.
    if (madeByAnother.contains(relative(path))) {
      ::mkdir(path.c_str(), 0755);
    }
    if (takenByAnother.contains(relative(path))) {
      std::ofstream(path) << "another's";
    }
    return NotingCalls::mkdir(path, mode);
  }
  Error syncDirectory(const std::string& dir) const override {
    if (auto fault = failingFlush.find(relative(dir)); fault != failingFlush.end()) {
      note("syncDirectory", dir);
      return Error::fromErrno("sync", dir, fault->second);
    }
    return NotingCalls::syncDirectory(dir);
  }
};

TEST(TransferMakeDirAllTest, EachDirectoryIsMadeAndItsParentFlushedThroughTheCalls) {
  struct Case {
    const char* name;
    std::function<void(FaultyDirCalls&)> prepare;
    std::string want;
    std::vector<std::string> calls;
    std::vector<std::string> made;  // of ~/a, ~/a/b and ~/a/b/c
  };
  // From the top down, with each parent flushed straight after a directory is made in it and
  // before the next is begun. A new name is durable only once the directory holding it is flushed.
  const std::vector<std::string> all = {
      "mkdir ~/a",         "syncDirectory ~", "mkdir ~/a/b",
      "syncDirectory ~/a", "mkdir ~/a/b/c",   "syncDirectory ~/a/b",
  };
  // A failure ends the chain at once and what was made stays: ENOSPC at ~/a/b leaves ~/a, while a
  // failed flush of ~/a leaves ~/a/b as well. Look-ups go from the deepest directory upwards, so
  // one refused at ~/a/b comes before any mkdir and leaves nothing.
  const Case cases[] = {
      {"every parent missing", [](FaultyDirCalls&) {}, "", all, {"~/a", "~/a/b", "~/a/b/c"}},
      {"the first mkdir refused",
       [](FaultyDirCalls& c) { c.failingMkdir["~/a"] = EACCES; },
       "mkdir ~/a: permission denied",
       {"mkdir ~/a"},
       {}},
      {"no space for a deeper parent",
       [](FaultyDirCalls& c) { c.failingMkdir["~/a/b"] = ENOSPC; },
       "mkdir ~/a/b: no space left on device",
       {"mkdir ~/a", "syncDirectory ~", "mkdir ~/a/b"},
       {"~/a"}},
      {"the flush of a created directory's parent fails",
       [](FaultyDirCalls& c) { c.failingFlush["~/a"] = EIO; },
       "sync ~/a: input/output error",
       {"mkdir ~/a", "syncDirectory ~", "mkdir ~/a/b", "syncDirectory ~/a"},
       {"~/a", "~/a/b"}},
      {"a look-up refused on the way up",
       [](FaultyDirCalls& c) { c.failingLookUp["~/a/b"] = EACCES; },
       "mkdir ~/a/b: permission denied",
       {},
       {}},
      // Its creator flushes its parent.
      {"another process makes a parent first",
       [](FaultyDirCalls& c) { c.madeByAnother.insert("~/a/b"); },
       "",
       {"mkdir ~/a", "syncDirectory ~", "mkdir ~/a/b", "mkdir ~/a/b/c", "syncDirectory ~/a/b"},
       {"~/a", "~/a/b", "~/a/b/c"}},
      {"another process puts a file at a parent first",
       [](FaultyDirCalls& c) { c.takenByAnother.insert("~/a/b"); },
       "mkdir ~/a/b: file exists",
       {"mkdir ~/a", "syncDirectory ~", "mkdir ~/a/b"},
       {"~/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultyDirCalls calls;
    calls.root = dir.path();
    c.prepare(calls);
    NamingLadder ladder(calls);
    EXPECT_EQ(ladder.makeDirAll(dir / "a/b/c", 0755).message(), under(dir.path(), c.want));
    EXPECT_EQ(calls.taken(), c.calls);
    std::vector<std::string> made;
    for (const char* path : {"~/a", "~/a/b", "~/a/b/c"}) {
      if (isDir(under(dir.path(), path))) {
        made.emplace_back(path);
      }
    }
    EXPECT_EQ(made, c.made);
    // The second call finds the whole chain present and must do nothing, not even where another
    // process made a part of it.
    if (c.want.empty()) {
      EXPECT_EQ(ladder.makeDirAll(dir / "a/b/c", 0755).message(), "");
      EXPECT_EQ(calls.taken(), std::vector<std::string>{})
          << "an existing directory was made or flushed again";
    }
  }
}

TEST(TransferMakeDirAllTest, RacingAnotherCreatorOfTheSameDirectoriesSucceeds) {
  // Each round, several processes create the same fresh chain at once, so
  // one finds a directory missing at its look and present at its mkdir. The
  // race is real, not staged: a wrong EEXIST shows in some rounds, never a
  // failure where the code is right.
  constexpr int kRounds = 40;
  constexpr int kProcesses = 4;
  TempDir dir;
  for (int round = 0; round < kRounds; ++round) {
    // Five new directories per round, r0/a/b/c/d in the first, so there are five places to
    // collide.
    const std::string path = dir / ("r" + std::to_string(round) + "/a/b/c/d");
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      // Processes, not threads: each child has its own ladder, so no lock within a process can
      // keep the mkdirs apart.
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      // The child has to end by _exit. Returning from here would run TempDir's destructor and the
      // rest of the tests in the child as well.
      if (child == 0) {
        NamingLadder ladder(FileSystemCalls::system());
        ::_exit(ladder.makeDirAll(path, 0755).ok() ? 0 : 1);
      }
      children.push_back(child);
    }
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // The exit status means something only after a normal exit, so WIFEXITED comes first, and a
      // child killed by a signal fails too.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    EXPECT_TRUE(isDir(path));
  }
}

}  // namespace
}  // namespace zarn
