#include "reading/extra_file_info.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <span>

#include "media/content_type.h"
#include "util/fd.h"
#include "util/fs.h"

namespace zarn {

namespace {

// Opens the file the walk examined, and only that file: O_NOFOLLOW refuses a
// symbolic link put in its place, and the identity check anything else.
// O_NONBLOCK keeps a FIFO put there from blocking the open; it is then
// refused like any other file that is not the one the walk saw.
struct openedFile {
  Fd fd;
  FileIdentity identity;
};

Result<openedFile> openWalkedFile(const sourceFile& file) {
  auto fd = openFile(file.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  struct stat now {};
  if (::fstat(fd->get(), &now) != 0) {
    return std::unexpected(Error::fromErrno("stat", file.path, errno));
  }
  const struct stat& walked = file.info.platform;
  if (!S_ISREG(now.st_mode) || now.st_dev != walked.st_dev || now.st_ino != walked.st_ino) {
    return std::unexpected(Error::fromErrno("open", file.path, ENOENT));
  }
  return openedFile{std::move(*fd), FileIdentity::of(now)};
}

// Only the first bytes decide the content type, so only they are read: a large
// video never has to fit in memory.
Result<std::string_view> sniffFile(const Fd& fd, const std::string& path) {
  std::array<unsigned char, kSniffLength> head{};
  auto count = readFull(fd, path, head.data(), head.size());
  if (!count) {
    return std::unexpected(count.error());
  }
  return detectContentType(std::span<const unsigned char>(head.data(), *count));
}

}  // namespace

Result<extraFileInfo> readExtraFileInfo(const sourceFile& file, const contentReaders& readers) {
  auto source = openWalkedFile(file);
  if (!source) {
    return std::unexpected(source.error());
  }
  auto contentType = sniffFile(source->fd, file.path);
  if (!contentType) {
    return std::unexpected(contentType.error());
  }
  extraFileInfo extra{std::move(source->fd), source->identity, *contentType, isMediaType(*contentType), {}};
  if (!extra.filed && readers.moreTypes.empty()) {
    return extra;
  }
  auto facts = readers.metadata.read(file.path);
  if (!facts) {
    if (extra.filed || isReaderFailure(facts.error())) {
      return std::unexpected(facts.error());
    }
    return extra;
  }
  if (!extra.filed && !readers.moreTypes.matches(facts->mimeType)) {
    return extra;
  }
  extra.filed = true;
  extra.facts = std::move(*facts);
  return extra;
}

}  // namespace zarn
