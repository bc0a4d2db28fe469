#include "transfer/file_system_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"
#include "util/fs.h"

namespace zarn {
namespace {

using testing::readFileText;
using testing::TempDir;

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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
    out += c == '~' ? root : std::string(1, c);
  }
  return out;
}

Fd opened(const std::string& path, int flags) {
  auto fd = openFile(path, flags, 0644);
  EXPECT_TRUE(fd.has_value()) << path;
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
  const std::string bytes((3 << 20) + 5, 'x');
  const Case cases[] = {
      {"mkdir",
       [&](const TempDir& d) {
         Error made = calls.mkdir(d / "new", 0700);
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
  std::string root;
  mutable std::mutex mutex;
  mutable std::vector<std::string> calls;

  std::string relative(const std::string& path) const {
    return path.starts_with(root) ? "~" + path.substr(root.size()) : path;
  }
  void note(const std::string& op, const std::string& path) const {
    const std::lock_guard lock(mutex);
    calls.push_back(op + " " + relative(path));
  }
  std::vector<std::string> taken() const {
    const std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }

  Result<Fd> openExisting(const std::string& path) const override {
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

}  // namespace
}  // namespace zarn
