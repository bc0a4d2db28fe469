#include "journal/writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fs.h"
#include "util/path.h"

namespace zarn {

namespace {

// The errors by which a file system says it has no flock at all, rather than
// that this one failed.
bool meansNoLocking(int errnum) {
  return errnum == ENOLCK || errnum == EOPNOTSUPP || errnum == ENOSYS || errnum == EINVAL;
}

}  // namespace

Result<JournalWriter> JournalWriter::open(const std::string& path) {
  auto fd = openFile(path, O_RDWR | O_APPEND | O_CREAT, 0666);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  // The records are flushed one by one; the name that holds them is made
  // durable here, before the first, whoever created the file.
  if (Error err = syncDir(dirPart(path))) {
    return std::unexpected(err);
  }
  return JournalWriter(std::move(*fd), path);
}

Error JournalWriter::lock() {
  if (!locking_) {
    return {};
  }
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX) == 0) {
      return {};
    }
    if (errno == EINTR) {
      continue;
    }
    if (meansNoLocking(errno)) {
      locking_ = false;
      return {};
    }
    return Error::fromErrno("lock", path_, errno);
  }
}

void JournalWriter::unlock() {
  if (locking_) {
    // Closing the descriptor would let the lock go as well; a failure here
    // leaves nothing to undo.
    ::flock(fd_.get(), LOCK_UN);
  }
}

Result<bool> JournalWriter::endsWithLineBreak(off_t size) {
  if (size == 0) {
    return true;
  }
  char last = 0;
  auto n = readSomeAt(fd_, path_, &last, 1, size - 1);
  if (!n) {
    return std::unexpected(n.error());
  }
  return *n == 1 && last == '\n';
}

Result<off_t> JournalWriter::appendLines(std::string_view lines) {
  if (Error e = lock()) {
    return std::unexpected(e);
  }
  auto result = [&]() -> Result<off_t> {
    // One look at the end serves both the check and the offset: under the
    // lock, no other writer moves it before this write.
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
      return std::unexpected(Error::fromErrno("stat", path_, errno));
    }
    auto whole = endsWithLineBreak(st.st_size);
    if (!whole) {
      return std::unexpected(whole.error());
    }
    std::string buffer;
    if (!*whole) {
      buffer.reserve(lines.size() + 1);
      buffer.push_back('\n');
    }
    buffer.append(lines);
    if (Error e = writeAll(fd_, path_, buffer.data(), buffer.size())) {
      return std::unexpected(e);
    }
    return st.st_size + (*whole ? 0 : 1);
  }();
  unlock();
  return result;
}

Result<off_t> JournalWriter::append(std::span<const journalRecord> records) {
  std::string lines;
  for (const journalRecord& record : records) {
    lines.append(encode(record));
  }
  return appendLines(lines);
}

Error JournalWriter::flush() {
  for (;;) {
    if (::fdatasync(fd_.get()) == 0) {
      return {};
    }
    if (errno != EINTR) {
      return Error::fromErrno("sync", path_, errno);
    }
  }
}

}  // namespace zarn
