// The transfer loop files one file at a time, in walk order. For each it
// takes what the read-ahead found (the open source, its content type and, for
// a file that is filed, its tags' date), resolves the destination template,
// lets placement choose a name that overwrites no different file (or find the
// same content already there), creates and flushes the directories, and hands
// source and placement to the executor: copy, move, dry run or question.
// Every message of a file is written before the next file is looked at, so
// the output is the same however many files are read ahead.

#include "transfer/transfer.h"

#include "media/capture_date.h"
#include "media/reader.h"
#include "naming/template.h"
#include "naming/unique_path.h"
#include "transfer/file_record.h"
#include "transfer/read_ahead.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/strings.h"

namespace zarn {

namespace {

// Dry run wins over interactive.
std::unique_ptr<executor> chooseExecutor(const transferConfig& cfg, const transferStreams& streams,
                                         NamingLadder& ladder) {
  if (cfg.dryRun) {
    return std::make_unique<dryRunExecutor>(cfg.move, streams.out);
  }
  const copyCheck check = cfg.verify ? copyCheck::readBack : copyCheck::none;
  if (cfg.interactive) {
    return std::make_unique<interactiveExecutor>(cfg.move, ladder, streams.in, streams.out, check);
  }
  return std::make_unique<transferExecutor>(cfg.move, ladder, streams.out, check);
}

// The extension of the path's last element without its dot; "" when it has none.
std::string extensionWithoutDot(std::string_view path) {
  std::string_view extension = extensionOf(path);
  return std::string(extension.empty() ? extension : extension.substr(1));
}

}  // namespace

transferLoop::transferLoop(transferConfig cfg, transferStreams streams, const FileSystemCalls& calls)
    : cfg_(std::move(cfg)),
      streams_(streams),
      ladder_(calls),
      executor_(chooseExecutor(cfg_, streams_, ladder_)),
      templateNamesFile_(isFilenameTemplate(cfg_.destination)),
      undatedTemplateNamesFile_(isFilenameTemplate(cfg_.undated.destination)) {}

transferLoop::destinationTemplate transferLoop::templateFor(const extraFileInfo& extra) const {
  if (!extra.facts.taggedDate && cfg_.undated.what == undatedFiles::rule::ownTemplate) {
    return {cfg_.undated.destination, undatedTemplateNamesFile_};
  }
  return {cfg_.destination, templateNamesFile_};
}

Error transferLoop::handle(const sourceFile& file, const Result<extraFileInfo>& extra) {
  if (!extra) {
    return extra.error();
  }
  fileOutcome outcome = fileOutcome::failed;
  if (Error err = place(file, *extra, outcome)) {
    return err;
  }
  if (streams_.progress != nullptr) {
    streams_.progress->fileHandled(outcome, file.info.size());
  }
  return {};
}

Error transferLoop::place(const sourceFile& file, const extraFileInfo& extra, fileOutcome& outcome) {
  const std::string& src = file.path;
  if (!extra.filed) {
    streams_.out.write(strCat(src, " not supported: ", extra.contentType, "\n"));
    outcome = fileOutcome::notSupported;
    return {};
  }

  if (!extra.facts.taggedDate && cfg_.undated.what == undatedFiles::rule::skip) {
    streams_.out.write(strCat("skipping ", src, ", no capture date\n"));
    outcome = fileOutcome::noCaptureDate;
    return {};
  }

  const templateValues values{file.info.name, extensionWithoutDot(src),
                              getCreationDate(extra.facts.taggedDate, file.info)};
  const destinationTemplate destination = templateFor(extra);
  resolveResult resolved = resolve(values, destination.text);
  if (resolved.err) {
    return resolved.err;
  }
  const std::string target =
      destination.namesFile ? resolved.text : joinPath({resolved.text, file.info.name});

  auto placed = getUniquePath(extra.source, src, target);
  if (!placed) {
    return Error::wrap("failed to get unique path", placed.error());
  }
  switch (placed->status) {
    case placementStatus::identical:
      streams_.out.write(strCat("skipping ", src, ", file ", placed->path, " already exists\n"));
      outcome = fileOutcome::alreadyThere;
      return {};
    case placementStatus::overLimit:
      // Named by its source, like the other skip line: that is the file left behind.
      streams_.out.write(strCat("skipping ", src, ", over file index limit\n"));
      outcome = fileOutcome::overIndexLimit;
      return {};
    case placementStatus::free:
      break;
  }
  const std::string& dest = placed->path;

  const std::string destDir = dirPart(dest);
  if (Error err = makeDirAll(destDir, 0755, CreatedDirs::kSync)) {
    return Error::wrap(strCat("failed to create dir ", destDir), err);
  }

  if (Error err = executor_->execute(src, extra.source, dest)) {
    streams_.err.write(strCat("failed to transfer ", src, " -> ", dest, ": ", err.message(), "\n"));
    outcome = fileOutcome::failed;
    return {};
  }
  outcome = executor_->lastDeclined() ? fileOutcome::declined : fileOutcome::transferred;
  return {};
}

// The task owns its copy of the options, so cfg is taken by value.
Error transfer(Context& ctx, transferConfig cfg,  // NOLINT(performance-unnecessary-value-param)
               const readerOptions& reading, SourceFileQueue& candidates, transferStreams streams,
               const FileSystemCalls& calls) {
  const std::unique_ptr<MetadataReader> reader = makeMetadataReader(reading);
  transferLoop loop(std::move(cfg), streams, calls);
  // Declared after the reader: its end waits for the reads still running.
  ReadAhead reads(ctx, candidates, contentReaders{*reader, reading.moreTypes}, reading.jobs);
  for (;;) {
    auto next = reads.next();
    if (!next) {
      return next.error();
    }
    const std::optional<examinedFile>& file = *next;
    if (!file.has_value()) {
      return {};
    }
    if (Error err = loop.handle(file->file, file->extra)) {
      return err;
    }
    // A line lost on standard output ends the run there: in a move it may be
    // the only record of where a file went.
    if (Error lost = streams.out.failure()) {
      return lost;
    }
  }
}

}  // namespace zarn
