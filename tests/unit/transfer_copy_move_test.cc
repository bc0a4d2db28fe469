/*
 * Drives the copy and move functions and the naming ladder beneath them against real temporary
 * directories, and judges each outcome by the exact error text and by what is left on disk. Calls
 * objects derived from RefusingCalls stand between the code and the kernel: they refuse a call,
 * change the source, flip a byte or fill the disk at a chosen moment. Tables of ways and cases run
 * one scenario through each route to a new name. A ladder remembers what a device refused and
 * which directories it swept, so a new ladder plays a new run. Lowered limits and kills happen in
 * forked children.
 */
#include "transfer/copy_move.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "path_forms.h"
#include "testutil.h"
#include "util/path.h"

namespace zarn {
namespace {

using testing::readFileText;
using testing::RefusingCalls;
using testing::ScopedEnv;
using testing::TempDir;

// Bytes that differ from one position to the next, so a misplaced chunk shows.
std::string patterned(std::size_t size) {
  // The generator is a xorshift with a fixed nonzero seed, since a zero state would stay zero and
  // give all-zero bytes. The same size gives the same bytes on each call, and a shorter result is
  // a prefix of a longer one, so a truncated copy differs from its source only in length.
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// lstat looks at the name itself, so a dangling symbolic link counts as existing. Any failure of
// lstat reads as false, not just a missing name.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The content of a regular file; "" for anything else (readFileText throws on a directory).
std::string textIfFile(const std::string& path) {
  struct stat st {};
  // A symbolic link to a regular file also gives "", because lstat describes the link. A test that
  // expects "" therefore cannot tell an empty file from a missing one and needs exists() for that.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? readFileText(path) : std::string();
}

// The names in dir that begin with ".", space-separated: what a copy must
// never leave behind.
std::string hiddenNames(const std::string& dir) {
  std::string names;
  // The iterator leaves out "." and ".." and gives names in no fixed order. Callers compare the
  // result with "" or with a single name; a test that expects several names has to sort them
  // first, as hiddenNamesAfterSweep does.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with('.')) {
      names += (names.empty() ? "" : " ") + name;
    }
  }
  return names;
}

// A failed lstat is recorded as a test failure but does not stop the test: the caller goes on with
// a zeroed struct, so its own checks on mode or inode are likely to fail as well.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Fixes the mode a new file gets, whatever umask the tests are run with. A file created with 0666
// under 027 ends as 0640, and under 022 as 0644, which are the modes the tests expect. The umask
// belongs to the whole process, and forked children inherit it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Gives the file an access and a modification time far in the past, so a test can tell a kept time
// (equal to 1000000000) from a fresh one (greater). The ASSERT leaves only this helper when it
// fails; the calling test runs on.
void setOldTimes(const std::string& path) {
  timespec times[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001-09-09
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Runs fn in a child whose files may grow to at most `limit` bytes (SIGXFSZ
// ignored, so a write past it fails with EFBIG) and returns fn's message.
std::string withFileSizeLimit(rlim_t limit, const std::function<Error()>& fn) {
  // The limit is set in a child because a lowered hard limit cannot be raised again without
  // privilege. What fn does to files is seen by the parent, but changes to captured variables or
  // to a calls object's counters stay in the child's copy of memory.
  auto message = testing::reportFromChild([&] {
    rlimit rl{limit, limit};
    ::signal(SIGXFSZ, SIG_IGN);
    // A failure to set the limit comes back as ordinary text, so the caller's comparison with the
    // expected message fails and shows the cause. The report itself is not affected by the limit,
    // which governs files and not pipes.
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) {
      return std::string("setrlimit failed");
    }
    return fn().message();
  });
  // When the child ended badly this records a failure and returns "", which is also the message of
  // a successful fn. The recorded failure is what keeps the two apart.
  EXPECT_TRUE(message.has_value()) << "the child failed";
  return message.value_or("");
}

// Sets the immutable attribute on a directory for the scope, so that not even
// root can remove a file from it. ok() is false where the file system or the
// process cannot set it.
class ScopedImmutableDir {
 public:
  // The directory stays open for the life of the object, because the destructor clears the
  // attribute through the same descriptor. The flags are read before they are written so that
  // other attributes of the directory are kept; the immutable bit is only added to them.
  explicit ScopedImmutableDir(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY)) {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
      // errno is saved at once, before another call can overwrite it. It comes from open or from
      // the ioctl, whichever failed first, since a failed open skips the ioctl.
      error_ = errno;
      return;
    }
    flags |= FS_IMMUTABLE_FL;
    ok_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    error_ = ok_ ? 0 : errno;
  }
  // This must run before the TempDir holding the directory is destroyed, or remove_all could not
  // delete what is inside. Declare the object after its TempDir, as destruction goes in reverse
  // order. The attribute is cleared only if this object managed to set it.
  ~ScopedImmutableDir() {
    if (ok_) {
      int flags = 0;
      if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ScopedImmutableDir(const ScopedImmutableDir&) = delete;
  ScopedImmutableDir& operator=(const ScopedImmutableDir&) = delete;
  bool ok() const { return ok_; }
  int error() const { return error_; }

 private:
  int fd_;
  bool ok_ = false;
  int error_ = 0;
};

// Each way a copy can take, with the text a name taken in the meantime reads as.
struct copyWay {
  // The way's name goes into SCOPED_TRACE, so a failure tells which route was taken.
  const char* name;
  RefusingCalls calls;
  // The operation that begins the error when the destination already exists. With "link" the whole
  // message is "link DST: file exists"; it differs by way because a different call is the one that
  // meets the existing name.
  const char* takenStep;
};

std::vector<copyWay> copyWays() {
  // Builds a set of calls with a few refusals switched on and returns it by value. RefusingCalls
  // can be copied into a table row only because its counter, AtomicCount, defines a copy, which a
  // plain std::atomic lacks.
  auto with = [](auto change) {
    RefusingCalls calls;
    change(calls);
    return calls;
  };
  // The rows go down the ladder one refusal at a time. Without unnamed files a temporary name is
  // used; without the no-replace rename that name is linked and unlinked; without links the final
  // name is first claimed by an exclusive create, so an existing destination is reported by
  // "open". The last three rows leave the naming alone and disturb only the kernel's copy, so
  // their bytes must travel by the read/write loop.
  return {
      {"unnamed file linked by descriptor", RefusingCalls(), "link"},
      {"unnamed file linked through /proc", with([](auto& c) { c.linkByDescriptor = ENOENT; }), "link"},
      {"temporary name renamed without replacing", with([](auto& c) { c.unnamedFiles = EOPNOTSUPP; }),
       "rename"},
      {"temporary name linked then unlinked", with([](auto& c) {
         c.unnamedFiles = EISDIR;  // as older kernels refuse O_TMPFILE
         c.noReplaceFlag = EINVAL;
       }),
       "link"},
      // File systems without hard links: exFAT or FAT through FUSE, SMB shares.
      {"links refused (EPERM): temporary name renamed over a claimed name", with([](auto& c) {
         c.unnamedFiles = EOPNOTSUPP;
         c.noReplaceFlag = EINVAL;
         c.links = EPERM;
       }),
       "open"},
      {"links refused (EOPNOTSUPP): temporary name renamed over a claimed name", with([](auto& c) {
         c.unnamedFiles = EOPNOTSUPP;
         c.noReplaceFlag = EINVAL;
         c.links = EOPNOTSUPP;
       }),
       "open"},
      {"kernel copy returns 0", with([](auto& c) { c.kernelCopiesNothing = true; }), "link"},
      {"kernel copy refused: EXDEV", with([](auto& c) { c.kernelCopy = EXDEV; }), "link"},
      {"kernel copy refused: ENOSYS", with([](auto& c) { c.kernelCopy = ENOSYS; }), "link"},
  };
}

// Covers an empty file, one far below a chunk, and 3 MiB + 7 bytes, which is 3145735: three full
// chunks of 1 MiB in the read/write loop and a remainder of 7. A loop that mishandles the end of
// input or the last short chunk fails on one of these sizes.
TEST(TransferCopyTest, CopiesEveryByteIntoAFreshFile) {
  ScopedUmask mask(027);
  TempDir disk;
  std::string whyNot;
  auto other = testing::tempDirOnOtherFileSystem(disk, whyNot);
  // In-kernel copy within one file system; across two the kernel refuses and
  // the read/write loop carries the bytes.
  struct Where {
    const char* name;
    const TempDir* srcDir;
  };
  // other.get() is null when the machine has no second file system, and the loop passes over that
  // row. The skip is declared only after the loop, so the rows on one file system run in any case.
  const Where places[] = {{"same file system", &disk}, {"across file systems", other.get()}};
  for (const Where& where : places) {
    if (where.srcDir == nullptr) {
      continue;
    }
    for (std::size_t size : {std::size_t{0}, std::size_t{5}, (std::size_t{3} << 20) + 7}) {
      SCOPED_TRACE(std::string(where.name) + ", " + std::to_string(size) + " bytes");
      std::string content = patterned(size);
      std::string src = where.srcDir->write("src/" + std::to_string(size), content, 0600);
      setOldTimes(src);
      std::string dst = disk / ("out-" + std::string(where.name) + std::to_string(size));
      ASSERT_EQ(copyFile(src, dst).message(), "");
      // The strings are compared inside EXPECT_TRUE so that a mismatch does not print megabytes of
      // bytes, as EXPECT_EQ would.
      EXPECT_TRUE(readFileText(dst) == content) << "content differs";
      struct stat st = statOf(dst);
      // The mode comes from the umask and not from the source: the source has 0600, yet the copy
      // gets 0666 less 027, which is 0640. Likewise the copy keeps the time it was written and not
      // the source's old one.
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_GT(st.st_mtim.tv_sec, 1000000000);
      EXPECT_TRUE(readFileText(src) == content) << "source changed";
    }
  }
  if (!other) {
    GTEST_SKIP() << "rows across file systems not run: " << whyNot;
  }
}

// Each setUp fills in src and dst through its references and returns the complete error text,
// since both paths are known only once the temporary directory exists. The directory is fresh for
// each case, so no case sees another's files.
TEST(TransferCopyTest, FailuresLeaveWhatTheyShould) {
  struct Case {
    const char* name;
    // Prepares the directory and returns the expected failure text.
    std::function<std::string(const TempDir&, std::string& src, std::string& dst)> setUp;
    // What the destination holds afterwards; nullopt when it must not exist.
    std::optional<std::string> dstAfter;
  };
  const Case cases[] = {
      {"missing source",
       [](const TempDir& d, std::string& src, std::string& dst) {
         src = d / "gone.jpg";
         dst = d / "b.jpg";
         return "open " + src + ": no such file or directory";
       },
       std::nullopt},
      {"missing destination directory",
       [](const TempDir& d, std::string& src, std::string& dst) {
         src = d.write("a.jpg", "jpeg");
         dst = d / "nodir/b.jpg";
         return "open " + dst + ": no such file or directory";
       },
       std::nullopt},
      {"source is a directory: the read fails and no name is given",
       [](const TempDir& d, std::string& src, std::string& dst) {
         // A directory can be opened for reading, so the failure comes from the first read and not
         // from the open. By then the copy may have begun its output, which is why the case also
         // insists that no name appears.
         src = d / "dir.jpg";
         std::filesystem::create_directory(src);
         dst = d / "b.jpg";
         return "read " + src + ": is a directory";
       },
       std::nullopt},
      {"destination exists",
       [](const TempDir& d, std::string& src, std::string& dst) {
         src = d.write("a.jpg", "jpeg");
         dst = d.write("b.jpg", "older", 0600);
         return "link " + dst + ": file exists";
       },
       std::string("older")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string src;
    std::string dst;
    std::string want = c.setUp(dir, src, dst);
    // textIfFile is used instead of readFileText because one of the sources is a directory. For
    // the missing source both looks give "", so the later comparison holds there too.
    std::string srcBefore = textIfFile(src);
    EXPECT_EQ(copyFile(src, dst).message(), want);
    if (c.dstAfter) {
      EXPECT_EQ(textIfFile(dst), *c.dstAfter);
    } else {
      EXPECT_FALSE(exists(dst));
    }
    EXPECT_EQ(textIfFile(src), srcBefore);
    EXPECT_EQ(hiddenNames(dir.path()), "");
  }
}

// An existing destination must keep its permission bits as well as its content, so the refused
// copy may not open it for writing or change its mode.
TEST(TransferCopyTest, ExistingDestinationKeepsItsModeAndADanglingLinkIsNotFollowed) {
  TempDir dir;
  std::string src = dir.write("a.jpg", "jpeg");
  std::string dst = dir.write("b.jpg", "older", 0600);
  EXPECT_EQ(copyFile(src, dst).message(), "link " + dst + ": file exists");
  EXPECT_EQ(statOf(dst).st_mode & 07777, 0600u);

  std::string link = dir / "link.jpg";
  std::string target = dir / "elsewhere.jpg";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Naming does not follow a symbolic link at the destination: the link itself is the taken name,
  // even though it points at nothing. If it were followed, the bytes would land in elsewhere.jpg,
  // which the last check rules out.
  EXPECT_EQ(copyFile(src, link).message(), "link " + link + ": file exists");
  EXPECT_TRUE(S_ISLNK(statOf(link).st_mode));
  EXPECT_FALSE(exists(target));
}

// The copy of 3 MiB meets the limit after 1 MiB, so there is a partly written file to clean up.
// The destination stays on the same file system in both rows and only the source changes place,
// which switches between the kernel's copy and the loop.
TEST(TransferCopyTest, WriteFailurePartwayLeavesNothingBehind) {
  constexpr rlim_t kLimit = 1 << 20;
  TempDir disk;
  std::string whyNot;
  auto other = testing::tempDirOnOtherFileSystem(disk, whyNot);
  const std::string content = patterned(3 << 20);
  struct Where {
    const char* name;
    const TempDir* srcDir;
  };
  const Where places[] = {{"same file system", &disk}, {"across file systems", other.get()}};
  for (const Where& where : places) {
    SCOPED_TRACE(where.name);
    if (where.srcDir == nullptr) {
      continue;
    }
    std::string src = where.srcDir->write(std::string(where.name) + ".jpg", content);
    std::string dst = disk / (std::string(where.name) + "-out.jpg");
    // The message must name dst even though the bytes go to an unnamed or temporary file at that
    // moment, and it must say "write" whichever route carried them.
    EXPECT_EQ(withFileSizeLimit(kLimit, [&] { return copyFile(src, dst); }),
              "write " + dst + ": file too large");
    EXPECT_FALSE(exists(dst));
    EXPECT_EQ(hiddenNames(disk.path()), "");
    EXPECT_TRUE(readFileText(src) == content);
  }
  if (!other) {
    GTEST_SKIP() << "row across file systems not run: " << whyNot;
  }
}

// The same inode proves a rename, since a copy made while the source still exists has another
// inode. Mode 0604 helps too: a new file made with 0666 under a usual umask such as 022 or 027
// would not come out with it.
TEST(TransferMoveTest, WithinOneFileSystemKeepsTheFile) {
  TempDir dir;
  std::string src = dir.write("a.jpg", "jpeg", 0604);
  setOldTimes(src);
  struct stat before = statOf(src);
  std::string dst = dir / "b.jpg";
  ASSERT_EQ(moveFile(src, dst).message(), "");
  struct stat after = statOf(dst);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(readFileText(dst), "jpeg");
  EXPECT_FALSE(exists(src));
}

TEST(TransferMoveTest, FailuresReplaceNothingAndKeepTheSource) {
  TempDir disk;
  std::string whyNot;
  auto other = testing::tempDirOnOtherFileSystem(disk, whyNot);
  struct Case {
    const char* name;
    bool acrossFileSystems;
    std::function<std::string(const TempDir& srcDir, const TempDir& dstDir, std::string& src,
                              std::string& dst)>
        setUp;
    std::optional<std::string> dstAfter;
  };
  // A failed rename is reported with both paths, and the one case across file systems wraps the
  // copy's own error: "fallback copy failed for SRC, DST: " followed by "link DST: file exists". A
  // change to the wording on either level has to be made here as well.
  const Case cases[] = {
      {"missing source", false,
       [](const TempDir& s, const TempDir& d, std::string& src, std::string& dst) {
         src = s / "gone.jpg";
         dst = d / "b.jpg";
         return "renamed failed: rename " + src + " " + dst + ": no such file or directory";
       },
       std::nullopt},
      {"destination exists", false,
       [](const TempDir& s, const TempDir& d, std::string& src, std::string& dst) {
         src = s.write("a.jpg", "jpeg");
         dst = d.write("b.jpg", "older");
         return "renamed failed: rename " + src + " " + dst + ": file exists";
       },
       std::string("older")},
      {"dangling link at the destination", false,
       [](const TempDir& s, const TempDir& d, std::string& src, std::string& dst) {
         src = s.write("a.jpg", "jpeg");
         dst = d / "link.jpg";
         EXPECT_EQ(::symlink((d / "elsewhere.jpg").c_str(), dst.c_str()), 0);
         return "renamed failed: rename " + src + " " + dst + ": file exists";
       },
       std::nullopt},
      {"destination exists on another file system", true,
       [](const TempDir& s, const TempDir& d, std::string& src, std::string& dst) {
         src = s.write("a.jpg", "jpeg");
         dst = d.write("b.jpg", "older");
         return "fallback copy failed for " + src + ", " + dst + ": link " + dst + ": file exists";
       },
       std::string("older")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.acrossFileSystems && !other) {
      continue;
    }
    TempDir local;
    // Cases within one file system use the same directory for both ends. The case across file
    // systems writes into `other`, which outlives the iteration, so the destination is unlinked at
    // the end of each round.
    const TempDir& dstDir = c.acrossFileSystems ? *other : local;
    std::string src;
    std::string dst;
    std::string want = c.setUp(local, dstDir, src, dst);
    std::string srcBefore = readFileText(src);
    // exists comes first because statOf would record a test failure for a missing destination.
    // Knowing whether a link stood there selects between two meanings of an empty dstAfter: the
    // link must remain untouched, or nothing may be there at all.
    bool linkBefore = exists(dst) && S_ISLNK(statOf(dst).st_mode);
    EXPECT_EQ(moveFile(src, dst).message(), want);
    EXPECT_EQ(readFileText(src), srcBefore);
    if (c.dstAfter) {
      EXPECT_EQ(readFileText(dst), *c.dstAfter);
    } else if (linkBefore) {
      EXPECT_TRUE(S_ISLNK(statOf(dst).st_mode));
      EXPECT_FALSE(exists(dstDir / "elsewhere.jpg"));
    } else {
      EXPECT_FALSE(exists(dst));
    }
    ::unlink(dst.c_str());
  }
  if (!other) {
    GTEST_SKIP() << "rows across file systems not run: " << whyNot;
  }
}

// A move that has to copy gives up what a rename would keep: the file gets a fresh time and a mode
// from the umask, 0644 under 022 instead of the source's 0600. The source goes only after the copy
// is complete.
TEST(TransferMoveTest, AcrossFileSystemsCopiesThenRemovesTheSource) {
  ScopedUmask mask(022);
  TempDir disk;
  std::string whyNot;
  auto other = testing::tempDirOnOtherFileSystem(disk, whyNot);
  if (!other) {
    GTEST_SKIP() << whyNot;
  }
  const std::string content = patterned((2 << 20) + 3);
  std::string src = disk.write("a.jpg", content, 0600);
  setOldTimes(src);
  std::string dst = *other / "a.jpg";
  ASSERT_EQ(moveFile(src, dst).message(), "");
  EXPECT_TRUE(readFileText(dst) == content);
  struct stat st = statOf(dst);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_GT(st.st_mtim.tv_sec, 1000000000);
  EXPECT_FALSE(exists(src));
}

// The move runs in the child under the limit, while its effects on the file systems are checked
// here in the parent. A source removed before the copy was known to be whole would be lost, so its
// content is compared byte for byte.
TEST(TransferMoveTest, FailedFallbackCopyKeepsTheSource) {
  constexpr rlim_t kLimit = 1 << 20;
  TempDir disk;
  std::string whyNot;
  auto other = testing::tempDirOnOtherFileSystem(disk, whyNot);
  if (!other) {
    GTEST_SKIP() << whyNot;
  }
  const std::string content = patterned(3 << 20);
  std::string src = other->write("a.jpg", content);
  std::string dst = disk / "a.jpg";
  EXPECT_EQ(withFileSizeLimit(kLimit, [&] { return moveFile(src, dst); }),
            "fallback copy failed for " + src + ", " + dst + ": write " + dst + ": file too large");
  EXPECT_TRUE(readFileText(src) == content) << "source changed or removed";
  EXPECT_FALSE(exists(dst));
  EXPECT_EQ(hiddenNames(disk.path()), "");
}

TEST(TransferMoveTest, UnremovableSourceKeepsBothFiles) {
  TempDir disk;
  std::string whyNot;
  auto other = testing::tempDirOnOtherFileSystem(disk, whyNot);
  if (!other) {
    GTEST_SKIP() << whyNot;
  }
  const std::string content = patterned(100000);
  std::string src = disk.write("locked/a.jpg", content);
  std::string dst = *other / "a.jpg";
  std::string reason;
  // Declared after disk, so the attribute is cleared before disk removes its tree. The optional
  // stays empty for a process that is not root, which needs only permission bits.
  std::optional<ScopedImmutableDir> immutable;
  if (::geteuid() == 0) {
    // Permission bits do not stop root; the immutable attribute does.
    immutable.emplace(disk / "locked");
    if (!immutable->ok()) {
      GTEST_SKIP() << "cannot set the immutable attribute on " << disk.path() << ": "
                   << std::strerror(immutable->error());
    }
    reason = "operation not permitted";
  } else {
    // Removing a name needs write permission on its directory, not on the file, so 0555 is enough
    // to block it while the source can still be read. TempDir puts the permissions back before it
    // deletes the tree. The reason differs from root's: EACCES here, EPERM for an immutable
    // directory.
    ASSERT_EQ(::chmod((disk / "locked").c_str(), 0555), 0);
    reason = "permission denied";
  }
  // The copy has its final name before the source is removed, so a failure at this last step
  // leaves two whole files. The error has to say so, as the move is only half done.
  EXPECT_EQ(moveFile(src, dst).message(),
            "failed to remove source " + src + ": remove " + src + ": " + reason);
  EXPECT_TRUE(readFileText(dst) == content) << "copy incomplete";
  EXPECT_TRUE(readFileText(src) == content) << "source changed or removed";
}

// Three copies are made for each way: one that succeeds, one onto a taken name, and one that
// outgrows the limit. Only the step named in the second error may differ between ways; content,
// mode and cleanup must not.
TEST(TransferCopyTest, EveryWayGivesTheSameResults) {
  ScopedUmask mask(027);
  constexpr rlim_t kLimit = 1 << 20;
  const std::string content = patterned((3 << 20) + 7);
  for (const copyWay& way : copyWays()) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    std::string src = dir.write("a.jpg", content);

    std::string dst = dir / "b.jpg";
    ASSERT_EQ(copyFile(src, dst, way.calls).message(), "");
    EXPECT_TRUE(readFileText(dst) == content) << "content differs";
    EXPECT_EQ(statOf(dst).st_mode & 07777, 0640u);

    std::string taken = dir.write("c.jpg", "older", 0600);
    EXPECT_EQ(copyFile(src, taken, way.calls).message(),
              std::string(way.takenStep) + " " + taken + ": file exists");
    EXPECT_EQ(readFileText(taken), "older");

    std::string big = dir / "d.jpg";
    EXPECT_EQ(withFileSizeLimit(kLimit, [&] { return copyFile(src, big, way.calls); }),
              "write " + big + ": file too large");
    EXPECT_FALSE(exists(big));

    // One look after all three copies covers them together: neither the success, the refusal nor
    // the write failure may leave a temporary name.
    EXPECT_EQ(hiddenNames(dir.path()), "");
    EXPECT_TRUE(readFileText(src) == content) << "source changed";
  }
}

TEST(TransferCopyTest, ACopyTellsOfItsBytesInChunksAsTheyGo) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  RefusingCalls byLoop;
  // EXDEV makes the copier give up on the kernel's copy and use the loop, although source and
  // destination lie in one directory.
  byLoop.kernelCopy = EXDEV;
  struct Way {
    const char* name;
    const FileSystemCalls& calls;
    copyCheck check;
    std::size_t largestChunk;
  };
  // The largest chunk tells which route was taken: up to 16 MiB at a time from the kernel, 1 MiB
  // from the loop. The last row uses the real calls and still expects the loop's limit, because a
  // copy that will be read back does not use the kernel's copy.
  const Way ways[] = {
      {"the kernel's copy", FileSystemCalls::system(), copyCheck::none, 16 * kMiB},
      {"the read/write loop", byLoop, copyCheck::none, kMiB},
      {"the loop of a copy read back", FileSystemCalls::system(), copyCheck::readBack, kMiB},
  };
  for (const Way& way : ways) {
    for (std::size_t size : {std::size_t{0}, std::size_t{5}, 3 * kMiB + 7}) {
      SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(size) + " bytes");
      TempDir dir;
      const std::string src = dir.write("a.jpg", patterned(size));
      std::vector<std::uint64_t> chunks;
      NamingLadder ladder(way.calls);
      auto landed = copyToNewName(sourceAtHand(src), dir / "b.jpg", ladder, way.check,
                                  [&](std::uint64_t bytes) { chunks.push_back(bytes); });
      ASSERT_TRUE(landed.has_value()) << landed.error().message();
      std::uint64_t sum = 0;
      for (std::uint64_t chunk : chunks) {
        // An empty chunk is not reported, so a file of 0 bytes gives no call at all and the sum
        // stays 0.
        EXPECT_GT(chunk, 0U);
        EXPECT_LE(chunk, way.largestChunk);
        sum += chunk;
      }
      EXPECT_EQ(sum, size);
      // This is the division rounded up, the fewest chunks that can carry the file. For 3145735
      // bytes in chunks of 1 MiB it is 4, for chunks of 16 MiB it is 1, and for an empty file 0.
      // More chunks are allowed, since a read or a kernel copy may be short.
      EXPECT_GE(chunks.size(), (size + way.largestChunk - 1) / way.largestChunk);
    }
  }
}

TEST(TransferMoveTest, EveryWayAcrossFileSystemsGivesTheSameResults) {
  TempDir disk;
  std::string whyNot;
  auto other = testing::tempDirOnOtherFileSystem(disk, whyNot);
  if (!other) {
    GTEST_SKIP() << whyNot;
  }
  const std::string content = patterned((1 << 20) + 3);
  for (const copyWay& way : copyWays()) {
    SCOPED_TRACE(way.name);
    TempDir dstDir;
    // Written anew for each way, because the move before it removed the source.
    std::string src = other->write("a.jpg", content);
    std::string dst = dstDir / "a.jpg";
    ASSERT_EQ(moveFile(src, dst, way.calls).message(), "");
    EXPECT_TRUE(readFileText(dst) == content) << "content differs";
    EXPECT_FALSE(exists(src));
    EXPECT_EQ(hiddenNames(dstDir.path()), "");
  }
}

// With the no-replace rename and links both refused, the name is claimed first by creating it and
// the source is then renamed over the claim. The inode must still be the source's, so this may not
// turn into a copy.
TEST(TransferMoveTest, WithoutTheNoReplaceFlagARenameStillReplacesNothing) {
  RefusingCalls noFlag;
  noFlag.noReplaceFlag = EINVAL;
  noFlag.links = EPERM;
  TempDir dir;
  std::string src = dir.write("a.jpg", "jpeg", 0604);
  ino_t inode = statOf(src).st_ino;
  std::string dst = dir / "b.jpg";
  ASSERT_EQ(moveFile(src, dst, noFlag).message(), "");
  EXPECT_EQ(statOf(dst).st_ino, inode);
  EXPECT_EQ(statOf(dst).st_mode & 07777, 0604u);
  EXPECT_FALSE(exists(src));

  std::string taken = dir.write("c.jpg", "older");
  // The claim is what finds the name taken here, yet the message is the same as when the
  // no-replace rename reports it. Callers need not know which way was used.
  EXPECT_EQ(moveFile(dst, taken, noFlag).message(),
            "renamed failed: rename " + dst + " " + taken + ": file exists");
  EXPECT_EQ(readFileText(taken), "older");
  EXPECT_EQ(readFileText(dst), "jpeg");

  // The name claimed for a rename that then fails is given up again.
  std::string gone = dir / "gone.jpg";
  std::string free = dir / "d.jpg";
  // The claim is made before the rename, so the missing source is found only once d.jpg already
  // exists as an empty placeholder. It must be removed again, or the failed move would leave an
  // empty file under the wanted name.
  EXPECT_EQ(moveFile(gone, free, noFlag).message(),
            "renamed failed: rename " + gone + " " + free + ": no such file or directory");
  EXPECT_FALSE(exists(free));
  EXPECT_EQ(hiddenNames(dir.path()), "");
}

// A file system without the no-replace rename and without links, on which a
// process is killed right before the rename over the name it claimed.
struct KilledBeforeRename : RefusingCalls {
  // These two refusals leave a move only the way by a claimed name, which ends in the plain rename
  // overridden below.
  KilledBeforeRename() {
    noReplaceFlag = EINVAL;
    links = EPERM;
  }
  Error rename(const std::string& /*oldPath*/, const std::string& /*newPath*/) const override {
    ::raise(SIGKILL);
    // Not reached, since SIGKILL cannot be caught or ignored; the return only satisfies the
    // signature. No destructor runs in the killed process, so the claim is not given up, while the
    // kernel closes its descriptors and so ends its locks.
    return {};
  }
};

// What a move killed between its claim and its rename leaves at dst: the
// claim's empty placeholder, its run gone.
void leavePlaceholder(const std::string& src, const std::string& dst) {
  // The move runs in a child so that the kill does not take the test process with it.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    KilledBeforeRename killed;
    static_cast<void>(moveFile(src, dst, killed));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that was not killed exits with status 0 and fails this check, so the helper cannot
  // pass by when the move took another way and left no placeholder.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(TransferNamingLadderTest, AKilledRunsPlaceholderIsTakenBackAndNothingElseIs) {
  TempDir dir;
  const std::string src = dir.write("a.jpg", "jpeg");
  const std::string dst = dir / "b.jpg";
  leavePlaceholder(src, dst);
  ASSERT_EQ(readFileText(dst), "");
  ASSERT_EQ(readFileText(src), "jpeg");
  NamingLadder ladder(FileSystemCalls::system());
  // Looking and taking back are separate: isAbandonedClaim only answers, and
  // takeBackAbandonedClaim removes the file and returns true. A second attempt returns false
  // because the name is gone.
  EXPECT_TRUE(ladder.isAbandonedClaim(dst));
  EXPECT_TRUE(exists(dst)) << "a dry run's look removed it";
  EXPECT_TRUE(ladder.takeBackAbandonedClaim(dst));
  EXPECT_FALSE(exists(dst));
  EXPECT_FALSE(ladder.takeBackAbandonedClaim(dst));

  // Whatever is not such a placeholder stays: a user's own empty file, a
  // placeholder a live run holds, one written to since, a link to one, a
  // directory with the placeholder's time.
  const std::string placeholder = dir / "placeholder.jpg";
  leavePlaceholder(dir.write("c.jpg", "jpeg"), placeholder);
  const struct stat marked = statOf(placeholder);
  // Copies a real placeholder's access and modification times, to the nanosecond, onto another
  // file, since the time is part of what marks a placeholder. The flag keeps the times on the path
  // itself and not on what a link points at. It must run after any write, which would set a new
  // modification time.
  auto withMarkedTime = [&](const std::string& path) {
    const struct timespec times[2] = {marked.st_atim, marked.st_mtim};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    return path;
  };
  const std::string ownEmpty = dir.write("own.jpg", "");
  const std::string held = withMarkedTime(dir.write("held.jpg", ""));
  // held.jpg is empty and carries the mark, so the lock alone protects it. A flock belongs to the
  // open file and not to the process, so the ladder's own open of the same file conflicts with it
  // even here. The holder has to stay open until the loop is done.
  const Fd holder = *openFile(held, O_RDONLY);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  const std::string written = withMarkedTime(dir.write("written.jpg", "x"));
  const std::string link = dir / "link.jpg";
  ASSERT_EQ(::symlink(placeholder.c_str(), link.c_str()), 0);
  const std::string directory = dir / "dir.jpg";
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  withMarkedTime(directory);
  for (const std::string& path : {ownEmpty, held, written, link, directory}) {
    EXPECT_FALSE(ladder.isAbandonedClaim(path)) << path;
    EXPECT_FALSE(ladder.takeBackAbandonedClaim(path)) << path;
    EXPECT_TRUE(exists(path)) << path;
  }
  // The link's target is a genuine abandoned placeholder. It survives because the ladder was given
  // the link's path and must not act on what lies behind it.
  EXPECT_TRUE(exists(placeholder));
}

// Copies src to dst through the given ladder, as the executor does.
Error copyThrough(NamingLadder& ladder, const std::string& src, const std::string& dst) {
  // The source is opened before the ladder is used, and the copy works from that open file. When
  // there is no descriptor, the file is opened once more just to obtain the error to report.
  sourceAtHand in(src);
  return in.fd ? copyOpenFile(in, dst, ladder, copyCheck::none) : openFile(src, O_RDONLY).error();
}

Error moveThrough(NamingLadder& ladder, const std::string& src, const std::string& dst) {
  // Takes the same steps as copyThrough but ends in a move, so tests can mix both on one ladder
  // and watch what they share.
  sourceAtHand in(src);
  return in.fd ? moveOpenFile(in, dst, ladder, copyCheck::none) : openFile(src, O_RDONLY).error();
}

TEST(TransferNamingLadderTest, ARefusedWayIsNotTriedAgainOnThatDevice) {
  struct Case {
    const char* name;
    void (*refuse)(RefusingCalls&);
    // Counts one refusal for each rung tried and found missing. In the last case these are the
    // unnamed file, the no-replace rename and the link, so 3; the way by a claimed name then
    // succeeds.
    int refusals;  // the refused calls of the first file on a device
  };
  const Case cases[] = {
      {"link by descriptor refused", [](RefusingCalls& c) { c.linkByDescriptor = ENOENT; }, 1},
      {"unnamed files refused", [](RefusingCalls& c) { c.unnamedFiles = EOPNOTSUPP; }, 1},
      {"unnamed files and the no-replace rename refused",
       [](RefusingCalls& c) {
         c.unnamedFiles = EISDIR;
         c.noReplaceFlag = EINVAL;
       },
       2},
      {"unnamed files, the no-replace rename and links refused",
       [](RefusingCalls& c) {
         c.unnamedFiles = EOPNOTSUPP;
         c.noReplaceFlag = ENOSYS;
         c.links = EPERM;
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string src = dir.write("a.jpg", "jpeg");
    std::filesystem::create_directory(dir / "other");
    RefusingCalls calls;
    c.refuse(calls);
    // Makes the subdirectory report another device number, so the ladder takes it for a second
    // file system although all files lie on one.
    calls.devices[dir / "other"] = statOf(dir.path()).st_dev + 1;
    NamingLadder ladder(calls);

    ASSERT_EQ(copyThrough(ladder, src, dir / "1.jpg").message(), "");
    EXPECT_EQ(calls.refused(), c.refusals);
    ASSERT_EQ(copyThrough(ladder, src, dir / "2.jpg").message(), "");
    EXPECT_EQ(calls.refused(), c.refusals) << "a refused way was tried again";
    std::string taken = dir.write("3.jpg", "older");
    // A taken name is an answer and not a refusal of the way: the copy fails, but the ladder must
    // not step down or ask again, so the count stands still.
    EXPECT_FALSE(copyThrough(ladder, src, taken).ok());
    EXPECT_EQ(readFileText(taken), "older");
    EXPECT_EQ(calls.refused(), c.refusals);

    // Another device learns for itself, once.
    ASSERT_EQ(copyThrough(ladder, src, dir / "other/1.jpg").message(), "");
    // The second device costs the same refusals once more, so 3 become 6 in the last case. Its
    // second file adds none.
    EXPECT_EQ(calls.refused(), 2 * c.refusals);
    ASSERT_EQ(copyThrough(ladder, src, dir / "other/2.jpg").message(), "");
    EXPECT_EQ(calls.refused(), 2 * c.refusals);

    for (const char* name : {"1.jpg", "2.jpg", "other/1.jpg", "other/2.jpg"}) {
      EXPECT_EQ(readFileText(dir / name), "jpeg") << name;
    }
    EXPECT_EQ(hiddenNames(dir.path()) + hiddenNames(dir / "other"), "");
  }
}

TEST(TransferNamingLadderTest, MovesAndCopiesShareWhatTheyLearn) {
  // Without the no-replace rename, the first move learns it and neither a
  // later move nor a copy asks for it again.
  TempDir dir;
  RefusingCalls calls;
  calls.unnamedFiles = EOPNOTSUPP;
  calls.noReplaceFlag = EINVAL;
  calls.links = EOPNOTSUPP;
  NamingLadder ladder(calls);
  ASSERT_EQ(moveThrough(ladder, dir.write("a.jpg", "a"), dir / "b.jpg").message(), "");
  // Only the no-replace rename was asked for and refused. A move neither opens an unnamed file nor
  // tries a link, so those two refusals are still unknown to the ladder.
  EXPECT_EQ(calls.refused(), 1);
  std::string taken = dir.write("c.jpg", "older");
  EXPECT_EQ(moveThrough(ladder, dir / "b.jpg", taken).message(),
            "renamed failed: rename " + (dir / "b.jpg") + " " + taken + ": file exists");
  ASSERT_EQ(moveThrough(ladder, dir / "b.jpg", dir / "d.jpg").message(), "");
  EXPECT_EQ(calls.refused(), 1);
  ASSERT_EQ(copyThrough(ladder, dir / "d.jpg", dir / "e.jpg").message(), "");
  // The copy skips the rename the move had learned about: 1 from before, plus 1 for the unnamed
  // file and 1 for the link, makes 3.
  EXPECT_EQ(calls.refused(), 3);  // unnamed files and links, once each
  // Both d.jpg and e.jpg hold "a" and the taken file still holds "older", which joined gives
  // "aaolder".
  EXPECT_EQ(readFileText(dir / "d.jpg") + readFileText(dir / "e.jpg") + readFileText(taken), "aaolder");
  EXPECT_FALSE(exists(dir / "b.jpg"));
}

TEST(TransferNamingLadderTest, ThreadsShareOneLadder) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kFilesEach = 3;
  TempDir dir;
  std::string src = dir.write("a.jpg", "jpeg");
  auto dst = [&](std::size_t thread, std::size_t file) {
    return dir / (std::to_string(thread) + "-" + std::to_string(file) + ".jpg");
  };
  RefusingCalls calls;
  calls.unnamedFiles = EOPNOTSUPP;
  calls.noReplaceFlag = EINVAL;
  calls.links = EPERM;
  NamingLadder ladder(calls);
  // Each thread appends only to its own slot, and the vector does not grow meanwhile, so the
  // messages need no lock.
  std::vector<std::string> failures(kThreads);
  {
    // The inner block ends the threads: std::jthread joins on destruction, so all files and
    // messages are complete before the checks below read them.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while earlier threads are still
      // running.
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < kFilesEach; ++i) {
          failures[t] += copyThrough(ladder, src, dst(t, i)).message();
        }
      });
    }
  }
  for (std::size_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << t;
    for (std::size_t i = 0; i < kFilesEach; ++i) {
      EXPECT_EQ(readFileText(dst(t, i)), "jpeg");
    }
  }
  // Only each thread's first file can meet the three refusals before
  // another thread's learning reaches it.
  EXPECT_GE(calls.refused(), 3);
  // With 4 threads the bound is 12: each may meet the three refusals before it sees what another
  // learned. The lower bound is 3, since somebody has to learn them.
  EXPECT_LE(calls.refused(), 3 * static_cast<int>(kThreads));
  int before = calls.refused();
  ASSERT_EQ(copyThrough(ladder, src, dir / "last.jpg").message(), "");
  EXPECT_EQ(calls.refused(), before);
  EXPECT_EQ(hiddenNames(dir.path()), "");
}

TEST(TransferCopyMoveTest, LeavesNoDescriptorOpen) {
  // Listing /proc/self/fd opens a descriptor of its own, which appears in the count. It does so
  // both times, so the comparison is not disturbed.
  auto openCount = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  TempDir dir;
  std::string src = dir.write("a.jpg", "jpeg");
  std::filesystem::create_directory(dir / "sub.jpg");
  auto before = openCount();
  // The calls build on one another: the first makes b.jpg, the second finds it taken, the later
  // move turns it into e.jpg, and the last move finds that taken. Success and several early exits
  // are thus each run once between the two counts.
  EXPECT_TRUE(copyFile(src, dir / "b.jpg").ok());
  EXPECT_FALSE(copyFile(src, dir / "b.jpg").ok());              // destination taken
  EXPECT_FALSE(copyFile(dir / "sub.jpg", dir / "c.jpg").ok());  // read fails
  EXPECT_FALSE(copyFile(dir / "gone", dir / "d.jpg").ok());     // source missing
  EXPECT_TRUE(moveFile(dir / "b.jpg", dir / "e.jpg").ok());
  EXPECT_FALSE(moveFile(src, dir / "e.jpg").ok());
  EXPECT_EQ(openCount(), before);
}

// A file system that hands back one byte flipped when the copy at `corrupt` is
// read back, as a device that lost a bit would; it notes the order in which
// the copy's cache is dropped and the copy is read.
struct CorruptingCalls : RefusingCalls {
  explicit CorruptingCalls(RefusingCalls way, std::string corruptPath)
      : RefusingCalls(std::move(way)), corrupt(std::move(corruptPath)) {}
  std::string corrupt;
  mutable std::string events;  // "d" for a dropped cache, "r" for a read of the copy

  // The path received here is the copy's final name, even while the file itself may still be
  // unnamed or have a temporary one. That is why comparing with `corrupt` works for each way.
  Error dropCachedPages(const Fd& file, const std::string& path) const override {
    if (path == corrupt) {
      events += 'd';
    }
    return FileSystemCalls::dropCachedPages(file, path);
  }
  Result<std::size_t> readAt(const Fd& file, const std::string& path, void* buffer, std::size_t size,
                             off_t offset) const override {
    auto n = FileSystemCalls::readAt(file, path, buffer, size, offset);
    if (path == corrupt) {
      events += 'r';
      // Only the read at offset 0 is altered, in the middle of what it returned: a read of 5 bytes
      // has byte 2 flipped. The xor with a nonzero value changes the byte whatever it was, and the
      // length is left alone, so only a comparison of contents can notice.
      if (n && *n > 0 && offset == 0) {
        static_cast<char*>(buffer)[*n / 2] ^= 0x10;
      }
    }
    return n;
  }
};

// What another program may do to a source while zarn copies or moves it.
struct sourceChange {
  const char* name;
  // A plain function pointer, so the changes in the table may capture nothing and get the path as
  // their argument.
  void (*apply)(const std::string& path);
};

// Appending leaves the existing bytes as they are and only lengthens the file, with a new
// modification time. The descriptor is closed on return.
void appendTo(const std::string& path, const std::string& bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Two changes alter the size, one keeps it, and two put something else at the path while the open
// descriptor still reads the old file. Checking the size alone, or the open file alone, would miss
// some of them.
const sourceChange kSourceChanges[] = {
    // A download or a camera over USB still writing it.
    {"grows", [](const std::string& path) { appendTo(path, "more bytes"); }},
    {"is truncated", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 3), 0); }},
    {"is rewritten in place, same size",
     [](const std::string& path) {
       Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
       ASSERT_TRUE(fd);
       // Overwrites the first four bytes of a file that is far longer, so the size stays. The old
       // time set by setOldTimes makes the new modification time stand out.
       ASSERT_EQ(::pwrite(fd.get(), "XXXX", 4, 0), 4);
     }},
    // An editor's atomic save, a sync client.
    {"is renamed over",
     [](const std::string& path) {
       // The stream is a temporary and closes at the end of the statement, so the new version is
       // fully written before it is renamed over the source.
       std::ofstream(path + ".new") << "the new version";
       ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
     }},
    {"is swapped for a symbolic link",
     [](const std::string& path) {
       std::ofstream(path + ".target") << "what the link points at";
       ASSERT_EQ(::unlink(path.c_str()), 0);
       ASSERT_EQ(::symlink((path + ".target").c_str(), path.c_str()), 0);
     }},
};

// Calls that let a change happen to the source at one moment of a copy or a
// move: at its first read (the kernel's copy or the read/write loop), or at
// the rename that moves it (after every check). With `acrossDevices` a rename
// of the source fails with EXDEV, as between two file systems.
struct ChangingCalls : RefusingCalls {
  enum class moment { firstRead, rename };
  std::string source;
  moment when = moment::firstRead;
  std::function<void()> change;
  bool acrossDevices = false;
  mutable bool changed = false;

  // Fires at most once, however many reads the copy needs or whichever of the two reading calls
  // comes first. The flag is set before the change runs. With no change given, nothing happens, so
  // the same class also serves for its EXDEV alone.
  void changeOnce(moment now) const {
    if (now == when && change && !changed) {
      changed = true;
      change();
    }
  }
  Result<std::size_t> copyFileRange(const Fd& in, off_t& inOffset, const Fd& out, const std::string& path,
                                    std::size_t length) const override {
    changeOnce(moment::firstRead);
    return RefusingCalls::copyFileRange(in, inOffset, out, path, length);
  }
  Result<std::size_t> readAt(const Fd& file, const std::string& path, void* buffer, std::size_t size,
                             off_t offset) const override {
    changeOnce(moment::firstRead);
    return RefusingCalls::readAt(file, path, buffer, size, offset);
  }
  Error renameNoReplace(const std::string& oldPath, const std::string& newPath) const override {
    // Only a rename of the source itself is of interest. A copy may also use this call to give its
    // temporary file the final name, and that one must pass through untouched.
    if (oldPath == source) {
      if (acrossDevices) {
        return Error::fromErrno("rename", oldPath, newPath, EXDEV);
      }
      // The change comes right before the real rename, so the code's earlier checks have all
      // passed and only a look after the rename can discover it.
      changeOnce(moment::rename);
    }
    return RefusingCalls::renameNoReplace(oldPath, newPath);
  }
};

// What a path holds now, to tell that nothing touched it since.
std::optional<FileIdentity> identityAt(const std::string& path) {
  // lstat keeps a symbolic link apart from its target, so a source swapped for a link gets the
  // link's identity.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return FileIdentity::of(st);
}

TEST(TransferChangingSourceTest, ASourceThatChangesIsNeitherNamedNorRemovedNorMoved) {
  struct Way {
    const char* name;
    bool move;
    bool acrossDevices;
    ChangingCalls::moment when;
    std::string (*failure)(const std::string& src, const std::string& dst);
  };
  // The four ways meet the five changes in 20 runs. The last way is the hard one: the changed file
  // has already been renamed to dst when the change is found, yet the test wants dst absent and
  // the changed file at src, so the move has to be undone.
  const Way ways[] = {
      {"copy, changed while read", false, false, ChangingCalls::moment::firstRead,
       [](const std::string& src, const std::string&) { return src + " changed while being copied"; }},
      {"move across file systems, changed while read", true, true, ChangingCalls::moment::firstRead,
       [](const std::string& src, const std::string& dst) {
         return "fallback copy failed for " + src + ", " + dst + ": " + src + " changed while being copied";
       }},
      {"move within one file system, changed before the rename", true, false,
       ChangingCalls::moment::firstRead,
       [](const std::string& src, const std::string&) {
         return "renamed failed: " + src + " changed while being moved";
       }},
      {"move within one file system, changed between the check and the rename", true, false,
       ChangingCalls::moment::rename,
       [](const std::string& src, const std::string&) {
         return "renamed failed: " + src + " changed while being moved";
       }},
  };
  const std::string content = patterned((1 << 20) + 7);
  for (const Way& way : ways) {
    for (const sourceChange& change : kSourceChanges) {
      SCOPED_TRACE(std::string(way.name) + ": the source " + change.name);
      TempDir dir;
      std::string src = dir.write("src/a.jpg", content);
      setOldTimes(src);  // as a card's files are: the change gives a new time
      std::string dst = dir / "arch/a.jpg";
      std::filesystem::create_directory(dir / "arch");
      std::optional<FileIdentity> changedTo;
      ChangingCalls calls;
      calls.source = src;
      calls.when = way.when;
      calls.acrossDevices = way.acrossDevices;
      // Besides making the change, this records what then stands at the source path. An empty
      // changedTo at the end shows that the planned moment did not come.
      calls.change = [&] {
        change.apply(src);
        changedTo = identityAt(src);
      };
      NamingLadder ladder(calls);
      sourceAtHand in(src);
      ASSERT_TRUE(in.fd);
      // The change is called directly because no read will trigger it. It lands between the
      // opening of the source and the move, which must then compare the path with what was opened.
      if (!way.acrossDevices && way.move && way.when == ChangingCalls::moment::firstRead) {
        calls.change();  // a rename reads nothing: the change comes after the open
      }
      Error failure = way.move ? moveOpenFile(in, dst, ladder, copyCheck::none)
                               : copyOpenFile(in, dst, ladder, copyCheck::none);
      EXPECT_EQ(failure.message(), way.failure(src, dst));
      EXPECT_FALSE(exists(dst)) << "a copy or move of a changed source got its name";
      EXPECT_EQ(hiddenNames(dir / "arch"), "");
      ASSERT_TRUE(changedTo.has_value()) << "the change never happened";
      auto now = identityAt(src);
      ASSERT_TRUE(now.has_value()) << "the source is gone";
      EXPECT_TRUE(changedTo->isSameFile(*now) && changedTo->size == now->size)
          << "the source path no longer holds what the change left there";
    }
  }
}

TEST(TransferChangingSourceTest, AMoveAcrossFileSystemsKeepsASourceChangedAfterItsCopyWasNamed) {
  TempDir dir;
  const std::string content = patterned(300000);
  std::string src = dir.write("a.jpg", content);
  setOldTimes(src);
  std::string dst = dir / "b.jpg";
  // No change is set, so these calls only make the source's rename fail with EXDEV. Everything can
  // lie in one directory and the test needs no second file system.
  ChangingCalls calls;
  calls.source = src;
  calls.acrossDevices = true;
  NamingLadder ladder(calls);
  sourceAtHand in(src);
  // This is the first half of a move: the copy gets its name and the source stays.
  // removeMovedSource is the second half, and the test uses the gap between the two for its
  // change.
  auto landed = moveKeepingSource(in, dst, ladder, copyCheck::none);
  ASSERT_TRUE(landed.has_value()) << landed.error().message();
  EXPECT_EQ(landed->by, landedFile::way::copied);
  appendTo(src, "written after the copy");
  // The source is checked again just before it is removed. Without that check the bytes appended
  // since the copy would be lost, as dst holds only the earlier content.
  EXPECT_EQ(removeMovedSource(in, ladder).message(),
            "failed to remove source " + src + ": " + src + " changed while being copied");
  EXPECT_TRUE(readFileText(src) == content + "written after the copy") << "the source was touched";
  EXPECT_TRUE(readFileText(dst) == content) << "the copy is not whole";

  // Unchanged, the same source goes.
  sourceAtHand again(src);
  std::string next = dir / "c.jpg";
  ASSERT_TRUE(moveKeepingSource(again, next, ladder, copyCheck::none).has_value());
  EXPECT_EQ(removeMovedSource(again, ladder).message(), "");
  EXPECT_FALSE(exists(src));
}

TEST(TransferVerifyTest, ACopyThatReadsBackDifferentIsRemovedAndTheSourceKept) {
  const std::string content = patterned((2 << 20) + 11);
  for (const copyWay& way : copyWays()) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    std::string src = dir.write("a.jpg", content);
    std::string good = dir / "good.jpg";
    // No copy in this test has the path "none", so nothing is flipped and the check must pass.
    // This guards against a check that reports a difference for each copy.
    CorruptingCalls fine(way.calls, "none");
    NamingLadder ladder(fine);
    // One open source serves all three copies, so each must begin at the start of the file,
    // wherever an earlier copy stopped reading.
    sourceAtHand in(src);
    ASSERT_TRUE(in.fd);
    ASSERT_EQ(copyOpenFile(in, good, ladder, copyCheck::readBack).message(), "");
    EXPECT_TRUE(readFileText(good) == content) << "content differs";

    std::string bad = dir / "bad.jpg";
    CorruptingCalls flipping(way.calls, bad);
    NamingLadder flippingLadder(flipping);
    EXPECT_EQ(copyOpenFile(in, bad, flippingLadder, copyCheck::readBack).message(),
              "verify " + bad + ": content differs");
    // The order matters because a read that comes from cached pages shows what was written, not
    // what the device holds. Only the first two events are compared, since the number of reads
    // depends on the size.
    EXPECT_EQ(flipping.events.substr(0, 2), "dr") << "read back before its cached pages were dropped";
    EXPECT_FALSE(exists(bad));
    EXPECT_EQ(hiddenNames(dir.path()), "");
    EXPECT_TRUE(readFileText(src) == content) << "source changed";

    // Without the check the same file system's copy is never read back.
    std::string unchecked = dir / "unchecked.jpg";
    CorruptingCalls unread(way.calls, unchecked);
    NamingLadder unreadLadder(unread);
    ASSERT_EQ(copyOpenFile(in, unchecked, unreadLadder, copyCheck::none).message(), "");
    EXPECT_EQ(unread.events, "");
  }
}

TEST(TransferVerifyTest, AMoveIsReadBackOnlyWhenItCopies) {
  TempDir disk;
  std::string whyNot;
  auto other = testing::tempDirOnOtherFileSystem(disk, whyNot);
  const std::string content = patterned((1 << 20) + 5);

  // Within one file system the rename moves no bytes: nothing to read back.
  std::string src = disk.write("a.jpg", content);
  std::string renamed = disk / "renamed.jpg";
  CorruptingCalls withinCalls(RefusingCalls(), renamed);
  ASSERT_EQ(moveFile(src, renamed, withinCalls).message(), "");
  EXPECT_EQ(withinCalls.events, "");
  if (!other) {
    GTEST_SKIP() << "rows across file systems not run: " << whyNot;
  }

  std::string from = other->write("b.jpg", content);
  std::string bad = disk / "bad.jpg";
  CorruptingCalls flipping(RefusingCalls(), bad);
  NamingLadder flippingLadder(flipping);
  // A copy that fails its check counts as a failed copy, so the error is wrapped the way other
  // fallback errors are and the source is not removed. The intact move further down uses the same
  // source again.
  EXPECT_EQ(moveOpenFile(sourceAtHand(from), bad, flippingLadder, copyCheck::readBack).message(),
            "fallback copy failed for " + from + ", " + bad + ": verify " + bad + ": content differs");
  EXPECT_FALSE(exists(bad));
  EXPECT_TRUE(readFileText(from) == content) << "source changed or removed";

  std::string good = disk / "good.jpg";
  CorruptingCalls fine(RefusingCalls(), "none");
  NamingLadder ladder(fine);
  ASSERT_EQ(moveOpenFile(sourceAtHand(from), good, ladder, copyCheck::readBack).message(), "");
  EXPECT_TRUE(readFileText(good) == content);
  EXPECT_FALSE(exists(from));
  EXPECT_EQ(hiddenNames(disk.path()), "");
}

// Holds an exclusive lock on a file through an open file of its own, as a
// live run holds one on each of its temporary files.
class HeldLock {
 public:
  // LOCK_NB makes a conflict in the setup fail at once instead of hanging the test. The lock
  // conflicts with a second open of the file in the same process too, so the ladder under test
  // meets it like a stranger's. Closing the descriptor gives it up.
  explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~HeldLock() { ::close(fd_); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
};

// The hidden entries of dir after a stale temporary file, a live one, and
// things that only look like temporary files were put there, and a file was
// then written into it by `act` through a fresh ladder (a new run).
std::string hiddenNamesAfterSweep(const std::function<Error(NamingLadder&, const TempDir&)>& act,
                                  const FileSystemCalls& calls) {
  TempDir dir;
  // This file and the next are the only two that may go: they have the full name form with two
  // numbers, are regular files, and nobody holds them. Each later entry fails one of these
  // conditions: locked, no numbers, something after ".tmp", no leading dot, a directory, a
  // symbolic link.
  dir.write("arch/.zarn-4194304-0.tmp", "left by a killed run");
  dir.write("arch/.zarn-1-12.tmp", "");
  std::string live = dir.write("arch/.zarn-77-3.tmp", "being written");
  dir.write("arch/.zarn-notes.tmp", "a user's");
  dir.write("arch/.zarn-1-2.tmp.bak", "a user's");
  dir.write("arch/zarn-1-2.tmp", "not hidden");
  std::filesystem::create_directory(dir / "arch/.zarn-5-5.tmp");
  std::string target = dir.write("target", "kept");
  std::filesystem::create_symlink(target, dir / "arch/.zarn-6-6.tmp");
  // Held until the function returns, so the live file is locked both while act runs and while the
  // result is listed.
  HeldLock held(live);
  NamingLadder ladder(calls);
  EXPECT_EQ(act(ladder, dir).message(), "");
  // The target keeps its content, so the sweep neither removed nor emptied a file through the
  // link.
  EXPECT_EQ(readFileText(target), "kept");
  EXPECT_EQ(readFileText(live), "being written");
  EXPECT_EQ(readFileText(dir / "arch/zarn-1-2.tmp"), "not hidden");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "arch")) {
    names.push_back(entry.path().filename().string());
  }
  // The directory's order is not fixed, so the names are sorted to compare as one string. All
  // entries are listed, not just hidden ones; a dot sorts before letters, which puts the hidden
  // names first.
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const std::string& name : names) {
    joined += (joined.empty() ? "" : " ") + name;
  }
  return joined;
}

TEST(TransferSweepTest, TheFirstWriteIntoADirectoryRemovesOnlyUnlockedTemporaryFiles) {
  const std::string swept = ".zarn-1-2.tmp.bak .zarn-5-5.tmp .zarn-6-6.tmp .zarn-77-3.tmp .zarn-notes.tmp";
  struct Case {
    const char* name;
    std::function<Error(NamingLadder&, const TempDir&)> act;
    std::string left;  // beside what swept leaves
  };
  const Case cases[] = {
      {"copy",
       [](NamingLadder& l, const TempDir& d) {
         return copyThrough(l, d.write("a.jpg", "a"), d / "arch/b.jpg");
       },
       " b.jpg zarn-1-2.tmp"},
      {"move",
       [](NamingLadder& l, const TempDir& d) {
         return moveThrough(l, d.write("a.jpg", "a"), d / "arch/b.jpg");
       },
       " b.jpg zarn-1-2.tmp"},
      {"failed copy: the name is taken",
       [](NamingLadder& l, const TempDir& d) {
         d.write("arch/b.jpg", "older");
         Error e = copyThrough(l, d.write("a.jpg", "a"), d / "arch/b.jpg");
         // The taken name is the expected outcome here, so it is turned into success for the
         // helper, which demands an empty message. Any other error passes through and fails the
         // test. The sweep must have happened even though the copy got no name.
         return e.is(std::errc::file_exists) ? Error() : e;
       },
       " b.jpg zarn-1-2.tmp"},
  };
  // Nine ways times three actions give 27 runs. The sweep is expected even where the way uses an
  // unnamed file and needs no temporary name itself.
  for (const copyWay& way : copyWays()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": " + c.name);
      EXPECT_EQ(hiddenNamesAfterSweep(c.act, way.calls), swept + c.left);
    }
  }
}

TEST(TransferSweepTest, EachDirectoryIsSweptOnceARunAndNotWithoutLocks) {
  TempDir dir;
  std::string src = dir.write("a.jpg", "a");
  std::filesystem::create_directory(dir / "arch");
  RefusingCalls calls;
  // Refusing unnamed files makes this run create temporary names of its own, so its own files and
  // the sweep share the directory.
  calls.unnamedFiles = EOPNOTSUPP;
  NamingLadder ladder(calls);
  ASSERT_EQ(copyThrough(ladder, src, dir / "arch/1.jpg").message(), "");
  // Left after this run's first write: not looked for again in this run.
  std::string later = dir.write("arch/.zarn-9-9.tmp", "");
  // The same ladder writes here a second time, so it does not read the directory again and the
  // late file stays.
  ASSERT_EQ(copyThrough(ladder, src, dir / "arch/2.jpg").message(), "");
  EXPECT_TRUE(exists(later));

  // A file system that keeps no locks cannot tell a live run's file: nothing
  // is removed, and copies go on without the lock.
  struct NoLocks : RefusingCalls {
    Error lockExclusive(const Fd& /*file*/, const std::string& path, bool /*wait*/) const override {
      return Error::fromErrno("lock", path, ENOLCK);
    }
  } noLocks;
  noLocks.unnamedFiles = EOPNOTSUPP;
  NamingLadder unlocked(noLocks);
  ASSERT_EQ(copyThrough(unlocked, src, dir / "arch/3.jpg").message(), "");
  EXPECT_TRUE(exists(later));
  EXPECT_EQ(readFileText(dir / "arch/3.jpg"), "a");

  // A new ladder has swept nothing yet, so its first write removes the file. This also shows that
  // the file was fit to be swept all along and was spared before only because of the earlier
  // ladders.
  NamingLadder nextRun(calls);
  ASSERT_EQ(copyThrough(nextRun, src, dir / "arch/4.jpg").message(), "");
  EXPECT_FALSE(exists(later));
  EXPECT_EQ(hiddenNames(dir / "arch"), "");
}

// Another run sweeps the directory in the instant between the exclusive
// create of a temporary file and its lock, and removes it: the copy sees its
// name gone once it holds the lock and writes under a fresh one.
TEST(TransferSweepTest, ATemporaryFileSweptBeforeItsLockIsReplaced) {
  struct SweptAtCreate : RefusingCalls {
    mutable int creates = 0;
    mutable std::string sweptDir;
    Result<Fd> createExclusive(const std::string& path, mode_t mode) const override {
      auto fd = FileSystemCalls::createExclusive(path, mode);
      // The path is tested first, so only temporary names are counted and not, say, a claim of the
      // final name. The post-increment lets the other run sweep after the first create alone;
      // otherwise each new attempt would lose its file too.
      if (fd && path.find("/.zarn-") != std::string::npos && creates++ == 0) {
        // The other run uses the real calls, so it does not come back into this override. The new
        // file is not locked yet at this point, so to that run it looks abandoned.
        NamingLadder otherRun(FileSystemCalls::system());
        sweptDir = dirPart(path);
        otherRun.sweepBeforeFirstWrite(sweptDir);
      }
      return fd;
    }
  };
  SweptAtCreate calls;
  calls.unnamedFiles = EOPNOTSUPP;
  TempDir dir;
  std::string src = dir.write("a.jpg", "jpeg");
  NamingLadder ladder(calls);
  ASSERT_EQ(copyThrough(ladder, src, dir / "b.jpg").message(), "");
  // One create was swept and one was kept, so the copy made exactly one further attempt.
  EXPECT_EQ(calls.creates, 2);
  EXPECT_EQ(calls.sweptDir, dir.path());
  EXPECT_EQ(readFileText(dir / "b.jpg"), "jpeg");
  EXPECT_EQ(hiddenNames(dir.path()), "");
}

// A disk that fails through the calls as a full or failing one does: with
// `full`, no room beyond `room` bytes of the copy (the kernel's copy and a
// write past it fail with ENOSPC); with `failingFileFlush` or
// `failingDirFlush`, every fsync of a file or of a directory fails with it.
// A rename of `elsewhere` fails with EXDEV, as from another file system.
struct FailingDisk : RefusingCalls {
  // Starts from a way's refusals and adds the disk's faults on top, so each route to a name can be
  // run on a failing disk.
  explicit FailingDisk(RefusingCalls way) : RefusingCalls(std::move(way)) {}
  bool full = false;
  std::size_t room = 0;
  int failingFileFlush = 0;
  int failingDirFlush = 0;
  std::string elsewhere;
  // Counts the bytes of the kernel's copy and of the loop together, so a copy that changes route
  // midway still meets the same limit. It is not reset, so each copy under test needs a new
  // object.
  mutable std::size_t written = 0;

  Result<std::size_t> copyFileRange(const Fd& in, off_t& inOffset, const Fd& out, const std::string& path,
                                    std::size_t length) const override {
    // The length is cut to the room left, so the kernel's copy first succeeds in part and only the
    // call after it fails. With room for 1572864 bytes, that much is copied before ENOSPC, which
    // leaves a partial file to clean up.
    if (full && written >= room) {
      return std::unexpected(Error::fromErrno("copy_file_range", path, ENOSPC));
    }
    auto n = RefusingCalls::copyFileRange(in, inOffset, out, path,
                                          full ? std::min(length, room - written) : length);
    written += n ? *n : 0;
    return n;
  }
  Error write(const Fd& out, const std::string& path, const void* data, std::size_t size) const override {
    // A write that does not fit is refused whole. With 1.5 MiB of room and chunks of 1 MiB the
    // first write passes, and the second fails because 2 MiB would exceed the room.
    if (full && written + size > room) {
      return Error::fromErrno("write", path, ENOSPC);
    }
    written += size;
    return RefusingCalls::write(out, path, data, size);
  }
  Error sync(const Fd& file, const std::string& path) const override {
    return failingFileFlush != 0 ? Error::fromErrno("sync", path, failingFileFlush)
                                 : RefusingCalls::sync(file, path);
  }
  Error syncDirectory(const std::string& dir) const override {
    return failingDirFlush != 0 ? Error::fromErrno("sync", dir, failingDirFlush)
                                : RefusingCalls::syncDirectory(dir);
  }
  Error renameNoReplace(const std::string& oldPath, const std::string& newPath) const override {
    // An empty `elsewhere` matches no real path, so then renames go through as usual.
    if (oldPath == elsewhere) {
      return Error::fromErrno("rename", oldPath, newPath, EXDEV);
    }
    return RefusingCalls::renameNoReplace(oldPath, newPath);
  }
};

TEST(TransferFailingDiskTest, AFullDiskOrAFailedFlushDropsTheCopyAndKeepsTheSource) {
  struct Fault {
    const char* name;
    void (*apply)(FailingDisk&);
    const char* failure;  // after "OP DST", the call's own words
  };
  const Fault faults[] = {
      {"no space left partway",
       [](FailingDisk& d) {
         d.full = true;
         // This is 1.5 MiB, less than the content of 2 MiB + 5 bytes, so the disk fills after the
         // copy has begun and before it ends.
         d.room = 3 << 19;
       },
       "write"},
      {"the file's flush fails", [](FailingDisk& d) { d.failingFileFlush = EIO; }, "sync"},
  };
  // Matched to faults by index, so a new fault needs its reason at the same position.
  const char* const reasons[] = {": no space left on device", ": input/output error"};
  const std::string content = patterned((2 << 20) + 5);
  for (const copyWay& way : copyWays()) {
    for (std::size_t f = 0; f < std::size(faults); ++f) {
      for (bool move : {false, true}) {
        for (copyCheck check : {copyCheck::none, copyCheck::readBack}) {
          SCOPED_TRACE(std::string(way.name) + ", " + faults[f].name +
                       (move ? ", move across file systems" : ", copy") +
                       (check == copyCheck::readBack ? ", read back" : ""));
          TempDir dir;
          std::string src = dir.write("src/a.jpg", content);
          std::string dst = dir / "arch/a.jpg";
          std::filesystem::create_directory(dir / "arch");
          const FileIdentity before = FileIdentity::of(statOf(src));
          FailingDisk disk(way.calls);
          faults[f].apply(disk);
          // Set for the copies too, where it has no effect because a copy does not rename its
          // source. For a move it forces the fallback copy.
          disk.elsewhere = src;
          NamingLadder ladder(disk);
          sourceAtHand in(src);
          ASSERT_TRUE(in.fd);
          Error failure = move ? moveOpenFile(in, dst, ladder, check) : copyOpenFile(in, dst, ladder, check);
          std::string cause = std::string(faults[f].failure) + " " + dst + reasons[f];
          // The cause is the same for a copy and a move; the move only puts its own words in
          // front. It names dst, not the temporary file that was really being written or flushed.
          EXPECT_EQ(failure.message(),
                    move ? "fallback copy failed for " + src + ", " + dst + ": " + cause : cause);
          EXPECT_FALSE(exists(dst));
          EXPECT_EQ(hiddenNames(dir / "arch"), "");
          auto after = identityAt(src);
          EXPECT_TRUE(after && before.isUnchanged(*after)) << "the source changed or went";
        }
      }
    }
  }
}

// The name is given before its directory is flushed: the failure says so,
// and a move keeps its source until the new name is durable.
TEST(TransferFailingDiskTest, AFailedDirectoryFlushFailsTheFileAndAMoveKeepsItsSource) {
  struct Case {
    const char* name;
    bool move;
    bool elsewhere;
    bool sourceStays;
  };
  // A rename within one file system has already taken the source's name away when the flush fails,
  // so the file is found at dst. In the other two cases the source is still in place.
  const Case cases[] = {
      {"copy", false, false, true},
      {"move across file systems", true, true, true},
      {"move within one file system", true, false, false},
  };
  for (const copyWay& way : copyWays()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ", " + c.name);
      TempDir dir;
      std::string src = dir.write("src/a.jpg", "jpeg");
      std::string arch = dir / "arch";
      std::string dst = arch + "/a.jpg";
      std::filesystem::create_directory(arch);
      FailingDisk disk(way.calls);
      disk.failingDirFlush = EIO;
      disk.elsewhere = c.elsewhere ? src : "";
      NamingLadder ladder(disk);
      sourceAtHand in(src);
      ASSERT_TRUE(in.fd);
      Error failure = c.move ? moveOpenFile(in, dst, ladder, copyCheck::none)
                             : copyOpenFile(in, dst, ladder, copyCheck::none);
      // The error names the directory, since that is what could not be flushed. Only the fallback
      // copy adds its prefix; the plain rename reports the flush as it is.
      std::string cause = "sync " + arch + ": input/output error";
      EXPECT_EQ(failure.message(),
                c.elsewhere ? "fallback copy failed for " + src + ", " + dst + ": " + cause : cause);
      EXPECT_EQ(exists(src), c.sourceStays);
      // Wherever the file is expected to be, it must be whole: a failed flush may cost the report
      // of success but not the content.
      EXPECT_EQ(textIfFile(c.sourceStays ? src : dst), "jpeg");
      EXPECT_EQ(hiddenNames(arch), "");
    }
  }
}

// The sweep reads the directory and opens what it may remove through the
// calls: a read or an open they refuse leaves the file alone.
TEST(TransferSweepTest, TheSweepReadsAndOpensThroughTheCalls) {
  struct RefusingSweep : RefusingCalls {
    int failingRead = 0;
    int failingOpen = 0;
    // Fails the listing itself, so the sweep learns of no names and has nothing to remove.
    Result<std::vector<std::string>> readDirNames(const std::string& dir) const override {
      if (failingRead != 0) {
        return std::unexpected(Error::fromErrno("open", dir, failingRead));
      }
      return RefusingCalls::readDirNames(dir);
    }
    // Fails later than the listing: the name is known, but without an open file the sweep cannot
    // test its lock and so has to leave it.
    Result<Fd> openExisting(const std::string& path) const override {
      if (failingOpen != 0) {
        return std::unexpected(Error::fromErrno("open", path, failingOpen));
      }
      return RefusingCalls::openExisting(path);
    }
  };
  struct Case {
    const char* name;
    int failingRead;
    int failingOpen;
    std::string hidden;  // what the sweep leaves
  };
  const Case cases[] = {
      {"nothing refused", 0, 0, ""},
      {"the directory read refused", EIO, 0, ".zarn-4194304-0.tmp"},
      {"the open refused", 0, EACCES, ".zarn-4194304-0.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("arch/.zarn-4194304-0.tmp", "left by a killed run");
    RefusingSweep calls;
    calls.failingRead = c.failingRead;
    calls.failingOpen = c.failingOpen;
    NamingLadder ladder(calls);
    // The sweep is a side task: when it fails, the copy must still succeed and report no error.
    // The stale file in arch/ is then simply left for another run.
    ASSERT_EQ(copyThrough(ladder, dir.write("a.jpg", "a"), dir / "arch/b.jpg").message(), "");
    EXPECT_EQ(hiddenNames(dir / "arch"), c.hidden);
    EXPECT_EQ(readFileText(dir / "arch/b.jpg"), "a");
  }
}

}  // namespace
}  // namespace zarn
