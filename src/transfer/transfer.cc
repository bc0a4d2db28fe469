// The transfer loop files one file at a time, in walk order. For each it
// takes what the read-ahead found (the open source, its content type and, for
// a file that is filed, its tags' date), resolves the destination template,
// lets placement choose a name that overwrites no different file (or find the
// same content already there), creates and flushes the directories, and hands
// source and placement to the executor: copy, move, dry run or question.
// Every message of a file is written before the next file is looked at, so
// the output is the same however many files are read ahead.

#include "transfer/transfer.h"

#include <chrono>

#include "media/capture_date.h"
#include "media/reader.h"
#include "naming/template.h"
#include "naming/unique_path.h"
#include "transfer/copy_move.h"
#include "transfer/family.h"
#include "transfer/file_record.h"
#include "transfer/read_ahead.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/strings.h"
#include "util/unicode.h"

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

// What an executor reports for one family member, held until the family's
// lines are written in their order.
class heldLines final : public Sink {
 public:
  void write(std::string_view message) override { text_.append(message); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

std::string alreadyThereLine(const std::string& src, const std::string& dest) {
  return strCat("skipping ", src, ", file ", dest, " already exists\n");
}

std::string failedLine(const std::string& src, const std::string& dest, const Error& err) {
  return strCat("failed to transfer ", src, " -> ", dest, ": ", err.message(), "\n");
}

// The most reports held behind a file in flight: lines of files with nothing
// to do, such as those not supported, wait no further back than this.
constexpr std::size_t kMostHeldReports = 256;

// What a copy of `size` bytes may take of its file system beyond its bytes:
// blocks, extents, the directory entry. Files in flight are started only while
// the file system has room for all of them by this measure.
std::uint64_t footprint(std::uint64_t size) {
  constexpr std::uint64_t kSlack = std::uint64_t{1} << 20;
  return size + size / 32 + kSlack;
}

// Whether a move of file into dir is a rename, which writes no bytes.
bool onSameDevice(const sourceFile& file, const std::string& dir) {
  auto st = statPath(dir);
  return st && st->st_dev == file.info.platform.st_dev;
}

}  // namespace

// A file's part in the run's output, written in walk order: its lines and
// what became of it, and while its copy or move runs, that action.
struct transferLoop::fileReport {
  std::string out;  // for standard output
  std::string err;  // for standard error
  fileOutcome outcome = fileOutcome::failed;
  std::uint64_t size = 0;
  std::unique_ptr<inFlightAction> action;
};

// A copy or move under way on a thread of its own, which reads every field
// but `done` until the action has ended.
struct transferLoop::inFlightAction {
  std::string src;
  std::string dest;
  Fd source;
  FileIdentity opened;
  std::uint64_t bytes = 0;  // counted in bytesInFlight_
  std::future<Result<landedFile>> done;
};

transferLoop::transferLoop(transferConfig cfg, transferStreams streams, const FileSystemCalls& calls)
    : cfg_(std::move(cfg)),
      streams_(streams),
      ladder_(calls),
      executor_(chooseExecutor(cfg_, streams_, ladder_)),
      templateNamesFile_(isFilenameTemplate(cfg_.destination)),
      undatedTemplateNamesFile_(isFilenameTemplate(cfg_.undated.destination)),
      inFlight_(cfg_.dryRun || cfg_.interactive || cfg_.inFlight == 0 ? 1 : cfg_.inFlight),
      actionThreads_(inFlight_) {}

transferLoop::~transferLoop() {
  static_cast<void>(finish());
}

transferLoop::destinationTemplate transferLoop::templateFor(const extraFileInfo& extra) const {
  if (!extra.facts.taggedDate && cfg_.undated.what == undatedFiles::rule::ownTemplate) {
    return {cfg_.undated.destination, undatedTemplateNamesFile_};
  }
  return {cfg_.destination, templateNamesFile_};
}

Error transferLoop::handle(const sourceFile& file, Result<extraFileInfo> extra) {
  if (!extra) {
    Error lost = finish();
    return lost ? lost : extra.error();
  }
  auto report = std::make_unique<fileReport>();
  report->size = file.info.size();
  if (Error err = place(file, *extra, *report, &extra->source)) {
    Error lost = finish();
    return lost ? lost : err;
  }
  reports_.push_back(std::move(report));
  return writeLanded(inFlight_ > 1 ? kMostHeldReports : 0);
}

Error transferLoop::place(const sourceFile& file, const extraFileInfo& extra, fileReport& report,
                          Fd* ownSource) {
  const std::string& src = file.path;
  if (!extra.filed) {
    report.out = strCat(src, " not supported: ", extra.contentType, "\n");
    report.outcome = fileOutcome::notSupported;
    return {};
  }

  if (!extra.facts.taggedDate && cfg_.undated.what == undatedFiles::rule::skip) {
    report.out = strCat("skipping ", src, ", no capture date\n");
    report.outcome = fileOutcome::noCaptureDate;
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

  if (Error lost = settleNamesFor(target)) {
    return lost;
  }
  auto placed = getUniquePath(extra.source, src, target);
  if (!placed) {
    return Error::wrap("failed to get unique path", placed.error());
  }
  switch (placed->status) {
    case placementStatus::identical:
      report.out = alreadyThereLine(src, placed->path);
      report.outcome = fileOutcome::alreadyThere;
      return {};
    case placementStatus::overLimit:
      // Named by its source, like the other skip line: that is the file left behind.
      report.out = strCat("skipping ", src, ", over file index limit\n");
      report.outcome = fileOutcome::overIndexLimit;
      return {};
    case placementStatus::free:
      break;
  }
  const std::string& dest = placed->path;

  const std::string destDir = dirPart(dest);
  if (Error err = ladder_.makeDirAll(destDir, 0755)) {
    return Error::wrap(strCat("failed to create dir ", destDir), err);
  }

  if (inFlight_ > 1 && ownSource != nullptr) {
    return startAction(file, std::move(*ownSource), extra.opened, dest, report);
  }
  if (Error err = executor_->execute(openedSource{extra.source, src, extra.opened}, dest)) {
    report.err = failedLine(src, dest, err);
    report.outcome = fileOutcome::failed;
    return {};
  }
  report.outcome = executor_->lastDeclined() ? fileOutcome::declined : fileOutcome::transferred;
  return {};
}

Error transferLoop::startAction(const sourceFile& file, Fd source, const FileIdentity& opened,
                                const std::string& dest, fileReport& report) {
  while (actions_ >= inFlight_) {
    if (Error lost = writeOldest()) {
      return lost;
    }
  }
  const std::string destDir = dirPart(dest);
  const std::uint64_t bytes = cfg_.move && onSameDevice(file, destDir) ? 0 : footprint(file.info.size());
  if (Error lost = makeRoom(destDir, bytes)) {
    return lost;
  }
  auto action = std::make_unique<inFlightAction>();
  action->src = file.path;
  action->dest = dest;
  action->source = std::move(source);
  action->opened = opened;
  action->bytes = bytes;
  std::packaged_task<Result<landedFile>()> act([a = action.get(), move = cfg_.move, &ladder = ladder_,
                                                check = cfg_.verify ? copyCheck::readBack : copyCheck::none] {
    const openedSource src{a->source, a->src, a->opened};
    return move ? moveKeepingSource(src, a->dest, ladder, check) : copyToNewName(src, a->dest, ladder, check);
  });
  action->done = act.get_future();
  if (!actionThreads_.post(act)) {
    act();  // no thread to be had: the action runs here and now
  }
  report.action = std::move(action);
  ++actions_;
  bytesInFlight_ += bytes;
  return {};
}

// Copies in flight share the free space of their file systems: where the
// next one might not fit beside them, it waits for them all, and so meets
// the space a serial run would leave it. Free space is read for the file's
// own directory; files in flight elsewhere count against it too.
Error transferLoop::makeRoom(const std::string& destDir, std::uint64_t bytes) {
  if (actions_ == 0 || bytes == 0) {
    return {};
  }
  auto available = freeBytes(destDir);
  if (available && *available >= bytesInFlight_ + bytes) {
    return {};
  }
  while (actions_ > 0) {
    if (Error lost = writeOldest()) {
      return lost;
    }
  }
  return {};
}

Error transferLoop::settleNamesFor(const std::string& target) {
  auto last = std::find_if(reports_.rbegin(), reports_.rend(), [&](const std::unique_ptr<fileReport>& r) {
    return r->action && mayExamine(target, r->action->dest);
  });
  for (auto count = std::distance(last, reports_.rend()); count > 0; --count) {
    if (Error lost = writeOldest()) {
      return lost;
    }
  }
  return {};
}

Error transferLoop::writeLanded(std::size_t held) {
  while (!reports_.empty()) {
    const fileReport& oldest = *reports_.front();
    const bool landed =
        !oldest.action || oldest.action->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (!landed && reports_.size() <= held) {
      break;
    }
    if (Error lost = writeOldest()) {
      return lost;
    }
  }
  return {};
}

Error transferLoop::finish() {
  Error lost;
  while (!reports_.empty()) {
    if (Error e = writeOldest(); e && !lost) {
      lost = e;
    }
  }
  return lost;
}

// Once a line is lost, a serial run stops there: the files after it that
// have landed since are taken back, and nothing more is written or counted.
Error transferLoop::writeOldest() {
  std::unique_ptr<fileReport> report = std::move(reports_.front());
  reports_.pop_front();
  if (report->action) {
    Result<landedFile> landed = report->action->done.get();
    --actions_;
    bytesInFlight_ -= report->action->bytes;
    if (outputLost_) {
      if (landed) {
        undoLanding(*landed, report->action->src, report->action->dest, ladder_);
      }
      return streams_.out.failure();
    }
    reportLanding(*report, landed);
  } else if (outputLost_) {
    return streams_.out.failure();
  }
  writeLines(*report);
  if (streams_.progress != nullptr) {
    streams_.progress->fileHandled(report->outcome, report->size);
  }
  if (Error lost = streams_.out.failure()) {
    outputLost_ = true;
    return lost;
  }
  return {};
}

void transferLoop::writeLines(const fileReport& report) {
  if (!report.out.empty()) {
    streams_.out.write(report.out);
  }
  if (!report.err.empty()) {
    streams_.err.write(report.err);
  }
}

void transferLoop::reportLanding(fileReport& report, const Result<landedFile>& landed) {
  const inFlightAction& action = *report.action;
  Error failure = landed ? Error() : landed.error();
  // A move across file systems removes its source only now, in walk order,
  // after its copy and name are durable and every earlier line is written.
  if (!failure && cfg_.move && landed->by == landedFile::way::copied) {
    failure = removeMovedSource(openedSource{action.source, action.src, action.opened}, ladder_);
  }
  if (failure) {
    report.err = failedLine(action.src, action.dest, failure);
    report.outcome = fileOutcome::failed;
    return;
  }
  report.out = actionLine(cfg_.move, action.src, action.dest);
  report.outcome = fileOutcome::transferred;
}

Error transferLoop::handleGrouped(const examinedFile& item) {
  // A family is handled with nothing else in flight.
  if (Error lost = finish()) {
    return lost;
  }
  if (item.group) {
    for (std::size_t i = 0; i < item.group->members.size(); ++i) {
      pending_.emplace(item.group->members[i].file.path, std::make_pair(item.group, i));
    }
  }
  auto it = pending_.find(item.file.path);
  if (it == pending_.end()) {
    return {};
  }
  const auto [group, index] = std::move(it->second);
  pending_.erase(it);
  const groupMember& member = group->members[index];
  const family* own = group->familyOf(index);
  if (own != nullptr && own->primary != index) {
    return {};  // a companion: it goes, and is counted, with its primary
  }
  std::vector<std::size_t> members{index};
  if (own != nullptr) {
    members.insert(members.end(), own->companions.begin(), own->companions.end());
  }
  std::vector<fileOutcome> outcomes(members.size(), fileOutcome::skippedByMtime);
  if (member.file.selected && own == nullptr) {
    fileReport report;
    if (Error err = place(member.file, member.extra, report, nullptr)) {
      return err;
    }
    writeLines(report);
    outcomes.front() = report.outcome;
  } else if (member.file.selected) {
    if (Error err = placeFamily(*group, *own, outcomes)) {
      return err;
    }
  }
  for (std::size_t k = 0; k < members.size() && streams_.progress != nullptr; ++k) {
    streams_.progress->fileHandled(outcomes[k], group->members[members[k]].file.info.size());
  }
  return {};
}

Error transferLoop::placeFamily(const familyGroup& group, const family& members,
                                std::vector<fileOutcome>& outcomes) {
  const groupMember& primary = group.members[members.primary];
  std::vector<std::size_t> order{members.primary};
  order.insert(order.end(), members.companions.begin(), members.companions.end());
  // A date from the family's sidecars counts as the primary's own.
  const std::optional<TimePoint>& date =
      primary.extra.facts.taggedDate ? primary.extra.facts.taggedDate : members.date;
  if (!date && cfg_.undated.what == undatedFiles::rule::skip) {
    for (std::size_t i : order) {
      streams_.out.write(strCat("skipping ", group.members[i].file.path, ", no capture date\n"));
    }
    outcomes.assign(order.size(), fileOutcome::noCaptureDate);
    return {};
  }
  const templateValues values{primary.file.info.name, extensionWithoutDot(primary.file.path),
                              getCreationDate(date, primary.file.info)};
  const destinationTemplate destination =
      date ? destinationTemplate{cfg_.destination, templateNamesFile_} : templateFor(primary.extra);
  resolveResult resolved = resolve(values, destination.text);
  if (resolved.err) {
    return resolved.err;
  }
  const std::string target =
      destination.namesFile ? resolved.text : joinPath({resolved.text, primary.file.info.name});
  // Each companion's name is the primary's with the primary's extension
  // replaced by the companion's suffix: its name after the primary's stem.
  const std::string_view extension = extensionOf(target);
  const std::string base = target.substr(0, target.size() - extension.size());
  const std::size_t stemLength = stemOf(primary.file.info.name).size();
  std::vector<familyMember> named;
  named.reserve(order.size());
  for (std::size_t i : order) {
    const groupMember& m = group.members[i];
    named.push_back(
        familyMember{m.extra.source, m.file.path,
                     i == members.primary ? std::string(extension) : m.file.info.name.substr(stemLength)});
  }
  auto placed = getFamilyPaths(named, base);
  if (!placed) {
    return Error::wrap("failed to get unique path", placed.error());
  }
  if (placed->front().status == placementStatus::overLimit) {
    for (std::size_t i : order) {
      streams_.out.write(strCat("skipping ", group.members[i].file.path, ", over file index limit\n"));
    }
    outcomes.assign(order.size(), fileOutcome::overIndexLimit);
    return {};
  }

  const std::string destDir = dirPart(target);
  if (Error err = ladder_.makeDirAll(destDir, 0755)) {
    return Error::wrap(strCat("failed to create dir ", destDir), err);
  }
  outcomes = actOnFamily(group, order, *placed);
  return {};
}

std::vector<fileOutcome> transferLoop::actOnFamily(const familyGroup& group,
                                                   const std::vector<std::size_t>& members,
                                                   const std::vector<placement>& placed) {
  auto src = [&](std::size_t k) -> const std::string& { return group.members[members[k]].file.path; };
  auto source = [&](std::size_t k) {
    const groupMember& member = group.members[members[k]];
    return openedSource{member.extra.source, member.file.path, member.extra.opened};
  };
  auto isFree = [&](std::size_t k) { return placed[k].status == placementStatus::free; };
  const std::size_t count = members.size();
  std::vector<fileOutcome> outcomes(count, fileOutcome::alreadyThere);

  if (cfg_.dryRun) {
    for (std::size_t k = 0; k < count; ++k) {
      if (!isFree(k)) {
        streams_.out.write(alreadyThereLine(src(k), placed[k].path));
      } else if (Error err = executor_->execute(source(k), placed[k].path)) {
        streams_.err.write(
            strCat("failed to transfer ", src(k), " -> ", placed[k].path, ": ", err.message(), "\n"));
        outcomes[k] = fileOutcome::failed;
      } else {
        outcomes[k] = fileOutcome::transferred;
      }
    }
    return outcomes;
  }

  // One question for the family: the first member to be placed, in report order.
  bool accepted = true;
  for (std::size_t k = 0; k < count && cfg_.interactive; ++k) {
    if (isFree(k)) {
      const std::optional<bool> answer =
          askToAct(cfg_.move, src(k), placed[k].path, streams_.out, streams_.in);
      if (!answer) {
        return outcomes;  // a question nobody saw is not answered; the loop ends the run
      }
      accepted = *answer;
      break;
    }
  }

  // Companions first and the primary last, so that a move stopped at any
  // point leaves the primary in the source until its family is archived.
  std::vector<heldLines> lines(count);
  std::vector<Error> failures(count);
  for (std::size_t step = 1; step <= count && accepted; ++step) {
    const std::size_t k = step % count;
    if (!isFree(k)) {
      continue;
    }
    if (k == 0 && cfg_.move) {
      auto failed =
          std::find_if(failures.begin() + 1, failures.end(), [](const Error& e) { return bool(e); });
      if (failed != failures.end()) {
        failures[0] = Error::make(strCat(
            "companion ", src(static_cast<std::size_t>(failed - failures.begin())), " was not transferred"));
        continue;
      }
    }
    transferExecutor act(cfg_.move, ladder_, lines[k], cfg_.verify ? copyCheck::readBack : copyCheck::none);
    failures[k] = act.execute(source(k), placed[k].path);
  }

  for (std::size_t k = 0; k < count; ++k) {
    if (!isFree(k)) {
      streams_.out.write(alreadyThereLine(src(k), placed[k].path));
    } else if (!accepted) {
      streams_.out.write(strCat("skipped ", src(k), "\n"));
      outcomes[k] = fileOutcome::declined;
    } else if (failures[k]) {
      streams_.err.write(
          strCat("failed to transfer ", src(k), " -> ", placed[k].path, ": ", failures[k].message(), "\n"));
      outcomes[k] = fileOutcome::failed;
    } else {
      streams_.out.write(lines[k].text());
      outcomes[k] = fileOutcome::transferred;
    }
  }
  return outcomes;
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
      Error lost = loop.finish();
      return lost ? lost : next.error();
    }
    std::optional<examinedFile>& file = *next;
    if (!file.has_value()) {
      return loop.finish();
    }
    const bool grouped = file->group != nullptr || file->file.grouped;
    if (Error err = grouped ? loop.handleGrouped(*file) : loop.handle(file->file, std::move(file->extra))) {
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
