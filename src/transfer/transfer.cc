#include "transfer/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <memory>

#include "media/metadata.h"
#include "naming/template.h"
#include "naming/unique_path.h"
#include "transfer/executor.h"
#include "transfer/sniff.h"
#include "util/fd.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/strings.h"

namespace zarn {

namespace {

// Opens the file the walk examined, and only that file. O_NOFOLLOW refuses a
// symbolic link put in its place ("too many levels of symbolic links"); any
// other file found there now, a different inode or not a regular file, is
// refused as gone ("no such file or directory"): the file the walk saw is no
// longer at that path. O_NONBLOCK keeps a FIFO put there from blocking the
// open; it is then refused like any other file.
Result<Fd> openWalkedFile(const sourceFile& file) {
  auto fd = openFile(file.p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    return fd;
  }
  struct stat now {};
  if (::fstat(fd->get(), &now) != 0) {
    return std::unexpected(Error::fromErrno("stat", file.p, errno));
  }
  const struct stat& walked = file.info.sys;
  if (!S_ISREG(now.st_mode) || now.st_dev != walked.st_dev || now.st_ino != walked.st_ino) {
    return std::unexpected(Error::fromErrno("open", file.p, ENOENT));
  }
  return fd;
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

bool isSupportedType(std::string_view contentType) {
  return contentType == "image/jpeg" || contentType == "video/mp4";
}

fileInfo makeFileRecord(const sourceFile& file, ExiftoolJSONResponse tags) {
  extraFileInfo extra;
  extra.filePath = file.p;
  std::string_view extension = extensionOf(file.p);
  extra.fileExtension = std::string(extension.empty() ? extension : extension.substr(1));
  extra.allTags = std::move(tags);
  extra.sys = file.info.sys;

  fileInfo record;
  record.name = file.info.name;
  record.size = file.info.size;
  record.mode = file.info.mode;
  record.modTime = file.info.modTime();
  record.sys = std::move(extra);
  return record;
}

std::unique_ptr<executor> chooseExecutor(const transferConfig& cfg, const transferStreams& streams) {
  if (cfg.dryRun) {
    return std::make_unique<dryRunExecutor>(cfg.move, streams.out);
  }
  if (cfg.interactive) {
    return std::make_unique<interactiveExecutor>(cfg.move, streams.in, streams.out);
  }
  return std::make_unique<transferExecutor>(cfg.move, streams.out);
}

// Puts one file through the whole road. Returns only run-ending failures;
// everything that concerns this file alone is reported here and passed over.
Error transferOne(const sourceFile& file, const transferConfig& cfg, const transferStreams& streams) {
  const std::string& src = file.p;

  auto source = openWalkedFile(file);
  if (!source) {
    return source.error();
  }
  auto contentType = sniffFile(*source, src);
  if (!contentType) {
    return contentType.error();
  }
  if (!isSupportedType(*contentType)) {
    streams.out.write(strCat(src, " not supported: ", *contentType, "\n"));
    return {};
  }

  auto tags = loadMetadata(src);
  if (!tags) {
    return tags.error();
  }
  const fileInfo record = makeFileRecord(file, std::move(*tags));

  resolveResult resolved = resolve(record, cfg.destination);
  if (resolved.err) {
    return resolved.err;
  }
  const std::string target =
      isFilenameTemplate(cfg.destination) ? resolved.text : joinPath({resolved.text, record.name});

  auto place = getUniquePath(*source, src, target);
  if (!place) {
    return Error::wrap("failed to get unique path", place.error());
  }
  switch (place->status) {
    case placementStatus::identical:
      streams.out.write(strCat("skipping ", src, ", file ", place->path, " already exists\n"));
      return {};
    case placementStatus::overLimit:
      // Named by its source, like the other skip line: that is the file left behind.
      streams.out.write(strCat("skipping ", src, ", over file index limit\n"));
      return {};
    case placementStatus::free:
      break;
  }
  const std::string& finalDest = place->path;

  const std::string destDir = dirPart(finalDest);
  if (Error err = makeDirAll(destDir, 0755, CreatedDirs::kSync)) {
    return Error::wrap(strCat("failed to create dir ", destDir), err);
  }

  if (Error err = chooseExecutor(cfg, streams)->execute(src, *source, finalDest)) {
    streams.err.write(strCat("failed to transfer ", src, " -> ", finalDest, ": ", err.message(), "\n"));
  }
  return {};
}

}  // namespace

// The task owns its copy of the options, so cfg is taken by value.
Error transfer(Context& ctx, transferConfig cfg,  // NOLINT(performance-unnecessary-value-param)
               sourceFileQueue& sourceFileCh, transferStreams streams) {
  for (;;) {
    std::optional<sourceFile> file = sourceFileCh.receive();
    if (!file) {
      return {};
    }
    if (ctx.isCancelled()) {
      return ctx.err();
    }
    if (Error err = transferOne(*file, cfg, streams)) {
      return err;
    }
  }
}

}  // namespace zarn
