#include "util/fs.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace zarn {
namespace {

using testing::TempDir;

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(UtilFsTest, MakeDirAllCreatesEveryMissingParentAndRefusesAFileInTheWay) {
  for (CreatedDirs created : {CreatedDirs::kLeave, CreatedDirs::kSync}) {
    SCOPED_TRACE(created == CreatedDirs::kSync ? "synced" : "left");
    TempDir dir;
    EXPECT_EQ(makeDirAll(dir / "a/b/c", 0755, created).message(), "");
    EXPECT_TRUE(isDir(dir / "a/b/c"));
    EXPECT_EQ(makeDirAll(dir / "a/b", 0755, created).message(), "");  // already there: no failure

    dir.write("file", "in the way");
    EXPECT_EQ(makeDirAll(dir / "file", 0755, created).message(),
              "mkdir " + dir / "file" + ": not a directory");
    EXPECT_EQ(makeDirAll(dir / "file/sub", 0755, created).message(),
              "mkdir " + dir / "file/sub" + ": not a directory");
  }
}

TEST(UtilFsTest, MakeDirAllRacingAnotherCreatorOfTheSameDirectoriesSucceeds) {
  // Each round, several processes create the same fresh chain at once, so
  // one finds a directory missing at its look and present at its mkdir. The
  // race is real, not staged: a wrong EEXIST shows in some rounds, never a
  // failure where the code is right.
  constexpr int kRounds = 40;
  constexpr int kProcesses = 4;
  TempDir dir;
  for (int round = 0; round < kRounds; ++round) {
    const std::string path = dir / ("r" + std::to_string(round) + "/a/b/c/d");
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::_exit(makeDirAll(path, 0755, CreatedDirs::kSync).ok() ? 0 : 1);
      }
      children.push_back(child);
    }
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    EXPECT_TRUE(isDir(path));
  }
}

}  // namespace
}  // namespace zarn
