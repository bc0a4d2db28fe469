#include "transfer/file_record.h"

#include <fcntl.h>

#include <array>
#include <span>

#include "transfer/sniff.h"
#include "util/fd.h"
#include "util/fs.h"

namespace zarn {

namespace {

// Only the first bytes decide the content type, so only they are read: a large
// video never has to fit in memory.
Result<std::string_view> sniffFile(const std::string& path) {
  // O_NONBLOCK: should a FIFO have taken the file's place since the walk,
  // neither the open nor a read waits. With no writer the read sees end of
  // file, so the FIFO reads as an empty file and is reported "not supported:
  // text/plain; charset=utf-8"; with a writer that has nothing more to give,
  // the read fails ("read PATH: resource temporarily unavailable").
  auto fd = openFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  std::array<unsigned char, kSniffLength> head{};
  auto count = readFull(*fd, path, head.data(), head.size());
  if (!count) {
    return std::unexpected(count.error());
  }
  return detectContentType(std::span<const unsigned char>(head.data(), *count));
}

}  // namespace

bool isMediaType(std::string_view contentType) {
  return contentType == "image/jpeg" || contentType == "video/mp4";
}

Result<extraFileInfo> readExtraFileInfo(const sourceFile& file) {
  auto contentType = sniffFile(file.p);
  if (!contentType) {
    return std::unexpected(contentType.error());
  }
  extraFileInfo extra{*contentType, ExiftoolJSONResponse::object()};
  if (!isMediaType(extra.contentType)) {
    return extra;
  }
  auto tags = loadMetadata(file.p);
  if (!tags) {
    return std::unexpected(tags.error());
  }
  extra.allTags = std::move(*tags);
  return extra;
}

}  // namespace zarn
