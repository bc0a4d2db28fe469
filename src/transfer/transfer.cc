// The transfer loop names and places files one at a time, in walk order. For each it
// takes what the read-ahead found (the open source, its content type and, for
// a file that is filed, its tags' date), resolves the destination template,
// lets placement choose a name that overwrites no different file (or find the
// same content already there), creates and flushes the directories, and hands
// source and placement on to the runner as a landing: copy, move, dry run or
// question, at once or in flight. Lines come out in walk order whatever the
// runner, so the output is the same however many files are read ahead or in
// flight.

#include "transfer/transfer.h"

#include <algorithm>
#include <ranges>
#include <span>

#include "journal/run_journal.h"
#include "media/creation_date.h"
#include "media/reader.h"
#include "naming/template.h"
#include "naming/unique_path.h"
#include "reading/extra_file_info.h"
#include "reading/family.h"
#include "reading/read_ahead.h"
#include "transfer/lines.h"
#include "util/fd.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/strings.h"
#include "util/termination.h"

namespace zarn {

namespace {

// The extension of the path's last element without its dot; "" when it has none.
std::string extensionWithoutDot(std::string_view path) {
  std::string_view extension = extensionOf(path);
  return std::string(extension.empty() ? extension : extension.substr(1));
}

runnerChoice choiceOf(const transferConfig& cfg) {
  return {cfg.move,
          cfg.dryRun,
          cfg.interactive,
          cfg.verify ? copyCheck::readBack : copyCheck::none,
          cfg.jobs == 0 ? 1 : cfg.jobs,
          cfg.journal};
}

// Creates the directory a landing goes into; with a journal, each directory
// created is on record (flushed) before anything lands in it, so an undo
// can remove it once empty.
Error makeDestinationDir(NamingLadder& ladder, const std::string& destDir, RunJournal* journal) {
  auto created = ladder.makeDirAllNoting(destDir, 0755);
  if (!created) {
    return Error::wrap(strCat("failed to create dir ", destDir), created.error());
  }
  if (journal != nullptr && !created->empty()) {
    std::vector<journalRecord> records;
    for (const std::string& dir : *created) {
      records.emplace_back(dirRecord{journal->runId(), dir});
    }
    return journal->record(records);
  }
  return {};
}

// A file of a landing, its open source moved in from what reading it found.
landingMember memberOf(const sourceFile& file, extraFileInfo& extra, const placement& placed) {
  return {.src = file.path,
          .source = std::move(extra.source),
          .opened = extra.opened,
          .size = file.info.size(),
          .dest = placed.path,
          .alreadyThere = placed.status == placementStatus::identical,
          .sha256 = placed.sourceSha256,
          .destinationFound = std::nullopt};
}

}  // namespace

transferLoop::transferLoop(transferConfig cfg, transferStreams streams, const FileSystemCalls& calls)
    : cfg_(std::move(cfg)),
      progress_(streams.progress),
      ladder_(calls),
      runner_(makeRunner(choiceOf(cfg_), streams, ladder_)),
      templateNamesFile_(isFilenameTemplate(cfg_.destination)),
      undatedTemplateNamesFile_(isFilenameTemplate(cfg_.undated.destination)),
      takeBack_(takeBackFor(cfg_.dryRun, ladder_)) {}

// A dry run says where files would go, and so counts a killed run's
// placeholder as the free name the run would make of it, removing nothing.
takeBackName transferLoop::takeBackFor(bool dryRun, const NamingLadder& ladder) {
  if (dryRun) {
    return [&ladder](const std::string& path) { return ladder.isAbandonedClaim(path); };
  }
  return [&ladder](const std::string& path) { return ladder.takeBackAbandonedClaim(path); };
}

transferLoop::~transferLoop() {
  static_cast<void>(finish());
}

Error transferLoop::finish() {
  return runner_->finish();
}

transferLoop::destinationTemplate transferLoop::templateFor(const extraFileInfo& extra) const {
  if (!extra.facts.taggedDate && cfg_.undated.what == undatedFiles::rule::ownTemplate) {
    return {cfg_.undated.destination, undatedTemplateNamesFile_};
  }
  return {cfg_.destination, templateNamesFile_};
}

Result<std::string> transferLoop::targetOf(const templateValues& values,
                                           const destinationTemplate& destination, const std::string& name) {
  resolveResult resolved = resolve(values, destination.text);
  if (resolved.err) {
    return std::unexpected(resolved.err);
  }
  return destination.namesFile ? resolved.text : joinPath({resolved.text, name});
}

Error transferLoop::endsRun(const sourceFile& file, Error err) {
  if (progress_ != nullptr) {
    progress_->fileHandled(fileOutcome::failed, file.info.size());
  }
  return err;
}

Error transferLoop::handle(const sourceFile& file, Result<extraFileInfo> extra) {
  Error err = extra ? place(file, *extra) : endsRun(file, extra.error());
  if (err) {
    Error lost = finish();
    return lost ? lost : err;
  }
  return {};
}

Error transferLoop::place(const sourceFile& file, extraFileInfo& extra) {
  const std::string& src = file.path;
  if (!extra.filed) {
    return runner_->pass(notSupportedLine(src, extra.contentType), fileOutcome::notSupported,
                         file.info.size());
  }
  if (!extra.facts.taggedDate && cfg_.undated.what == undatedFiles::rule::skip) {
    return runner_->pass(noCaptureDateLine(src), fileOutcome::noCaptureDate, file.info.size());
  }

  const templateValues values{file.info.name, extensionWithoutDot(src),
                              getCreationDate(extra.facts.taggedDate, file.info)};
  auto target = targetOf(values, templateFor(extra), file.info.name);
  if (!target) {
    return endsRun(file, target.error());
  }
  const std::string_view extension = extensionOf(*target);
  if (Error lost = runner_->settleNamesFor(
          std::string_view(*target).substr(0, target->size() - extension.size()), extension)) {
    return lost;
  }
  const familyMember alone{extra.source, src, target->substr(0, target->size() - extension.size()),
                           std::string(extension)};
  const sourceFile* const walked = &file;
  auto placements = placementsOf(std::span(&alone, 1), std::span(&walked, 1));
  if (!placements) {
    return endsRun(file, Error::wrap("failed to get unique path", placements.error()));
  }
  placement* placed = &placements->front();
  if (cfg_.journal != nullptr && placed->status != placementStatus::identical) {
    // The same content anywhere else in the archive counts as already there.
    auto duplicate =
        cfg_.journal->duplicateOf(extra.source, src, file.info.platform.st_size, placed->sourceSha256);
    if (!duplicate) {
      return Error::wrap("failed to get unique path", duplicate.error());
    }
    if (const std::optional<std::string>& there = *duplicate; there.has_value()) {
      return landAlreadyThere(file, extra, *there, std::nullopt);
    }
  }
  switch (placed->status) {
    case placementStatus::identical:
      return landAlreadyThere(file, extra, placed->path, std::nullopt);
    case placementStatus::overLimit:
      return runner_->pass(overIndexLimitLine(src), fileOutcome::overIndexLimit, file.info.size());
    case placementStatus::free:
      break;
  }
  if (Error err = makeDestinationDir(ladder_, dirPart(placed->path), cfg_.journal)) {
    return endsRun(file, err);
  }
  landing arrived;
  arrived.members.push_back(memberOf(file, extra, *placed));
  return runner_->land(std::move(arrived));
}

Error transferLoop::landAlreadyThere(const sourceFile& file, extraFileInfo& extra, const std::string& there,
                                     const std::optional<recordedIdentity>& found) {
  // A rerun that finds everything in place writes nothing, yet should clear
  // what a stopped run left beside it.
  ladder_.sweepBeforeFirstWrite(dirPart(there));
  landing arrived;
  arrived.members.push_back(memberOf(file, extra, placement{there, placementStatus::identical}));
  arrived.members.back().destinationFound = found;
  return runner_->land(std::move(arrived));
}

Error transferLoop::handleArchived(const sourceFile& file, const archivedBefore& archived) {
  extraFileInfo walked;
  walked.opened = FileIdentity::of(file.info.platform);
  return landAlreadyThere(file, walked, archived.there, archived.found);
}

Error transferLoop::handleGrouped(const sourceFile& file, const std::shared_ptr<familyGroup>& group) {
  if (group) {
    for (std::size_t i = 0; i < group->members.size(); ++i) {
      pending_.emplace(group->members[i].file.path, std::make_pair(group, i));
    }
  }
  auto it = pending_.find(file.path);
  if (it == pending_.end()) {
    return {};
  }
  const auto [under, index] = std::move(it->second);
  pending_.erase(it);
  groupMember& member = under->members[index];
  const family* own = under->familyOf(index);
  if (own != nullptr && own->primary != index) {
    return {};  // a companion: it goes, and is counted, with its primary
  }
  Error err;
  if (!member.file.selected) {
    std::vector<std::size_t> members{index};
    if (own != nullptr) {
      members.insert(members.end(), own->companions.begin(), own->companions.end());
    }
    err = passMembers(*under, members, nullptr, fileOutcome::skippedByMtime);
  } else {
    err = own == nullptr ? place(member.file, member.extra) : placeFamily(*under, *own);
  }
  if (err) {
    Error lost = finish();
    return lost ? lost : err;
  }
  return {};
}

Error transferLoop::passMembers(const familyGroup& group, const std::vector<std::size_t>& order,
                                std::string (*line)(std::string_view src), fileOutcome outcome) {
  for (std::size_t i : order) {
    const sourceFile& file = group.members[i].file;
    if (Error lost =
            runner_->pass(line != nullptr ? line(file.path) : std::string(), outcome, file.info.size())) {
      return lost;
    }
  }
  return {};
}

Error transferLoop::placeFamily(familyGroup& group, const family& members) {
  groupMember& primary = group.members[members.primary];
  std::vector<std::size_t> order{members.primary};
  order.insert(order.end(), members.companions.begin(), members.companions.end());
  // A date from the family's sidecars counts as the primary's own.
  const std::optional<TimePoint>& date =
      primary.extra.facts.taggedDate ? primary.extra.facts.taggedDate : members.date;
  if (!date && cfg_.undated.what == undatedFiles::rule::skip) {
    return passMembers(group, order, noCaptureDateLine, fileOutcome::noCaptureDate);
  }
  const templateValues values{primary.file.info.name, extensionWithoutDot(primary.file.path),
                              getCreationDate(date, primary.file.info)};
  const destinationTemplate destination =
      date ? destinationTemplate{cfg_.destination, templateNamesFile_} : templateFor(primary.extra);
  auto target = targetOf(values, destination, primary.file.info.name);
  if (!target) {
    return endsRun(primary.file, target.error());
  }
  // Each member's name follows the family's base, the primary's final name
  // without its extension: the primary's extension, or the companion's
  // archive name (companionName), such as its name after the primary's stem.
  const std::string_view extension = extensionOf(*target);
  const std::string base = target->substr(0, target->size() - extension.size());
  std::vector<familyMember> named;
  named.reserve(order.size());
  for (std::size_t i : order) {
    const groupMember& m = group.members[i];
    const archiveName name = i == members.primary ? archiveName{"", std::string(extension)}
                                                  : companionName(primary.file.info.name, m.file.info.name);
    std::string memberBase = name.baseIn(base);
    if (Error lost = runner_->settleNamesFor(memberBase, name.suffix)) {
      return lost;
    }
    named.push_back(familyMember{m.extra.source, m.file.path, std::move(memberBase), name.suffix});
  }
  std::vector<const sourceFile*> walked;
  walked.reserve(order.size());
  for (std::size_t i : order) {
    walked.push_back(&group.members[i].file);
  }
  auto placed = placementsOf(named, walked);
  if (!placed) {
    return endsRun(primary.file, Error::wrap("failed to get unique path", placed.error()));
  }
  if (placed->front().status == placementStatus::overLimit) {
    return passMembers(group, order, overIndexLimitLine, fileOutcome::overIndexLimit);
  }
  auto elsewhere = archivedElsewhere(group, order, *placed);
  if (!elsewhere) {
    return endsRun(primary.file, Error::wrap("failed to get unique path", elsewhere.error()));
  }
  if (std::optional<std::vector<placement>>& found = *elsewhere; found.has_value()) {
    landing arrived;
    for (std::size_t k = 0; k < order.size(); ++k) {
      groupMember& m = group.members[order[k]];
      arrived.members.push_back(memberOf(m.file, m.extra, (*found)[k]));
    }
    return runner_->land(std::move(arrived));
  }
  if (Error err = makeDestinationDir(ladder_, dirPart(*target), cfg_.journal)) {
    return endsRun(primary.file, err);
  }
  landing arrived;
  for (std::size_t k = 0; k < order.size(); ++k) {
    groupMember& m = group.members[order[k]];
    arrived.members.push_back(memberOf(m.file, m.extra, (*placed)[k]));
  }
  if (Error err = recordPlan(arrived)) {
    return endsRun(primary.file, err);
  }
  return runner_->land(std::move(arrived));
}

Result<std::vector<placement>> transferLoop::placementsOf(std::span<const familyMember> named,
                                                          std::span<const sourceFile* const> walked) {
  if (cfg_.journal != nullptr) {
    std::vector<RunJournal::presentMember> present;
    present.reserve(walked.size());
    for (const sourceFile* file : walked) {
      present.push_back({file->path, file->info.platform});
    }
    auto planned = cfg_.journal->resumedPlanOf(present);
    if (!planned) {
      return std::unexpected(planned.error());
    }
    // Only names placement itself could give: the same template, the same base.
    if (const std::optional<std::vector<std::string>>& names = *planned;
        names.has_value() &&
        std::ranges::all_of(std::views::iota(std::size_t{0}, named.size()), [&](std::size_t i) {
          return mayExamine(named[i].base, named[i].suffix, (*names)[i]);
        })) {
      auto at = getPlacementsAt(named, *names, takeBack_);
      if (!at) {
        return std::unexpected(at.error());
      }
      if (std::optional<std::vector<placement>>& resumed = *at; resumed.has_value()) {
        return std::move(*resumed);
      }
    }
  }
  return getFamilyPaths(named, takeBack_);
}

Result<std::optional<std::vector<placement>>> transferLoop::archivedElsewhere(
    const familyGroup& group, const std::vector<std::size_t>& order, std::vector<placement>& placed) {
  using found = std::optional<std::vector<placement>>;
  if (cfg_.journal == nullptr) {
    return found();
  }
  std::vector<placement> there;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (placed[k].status == placementStatus::identical) {
      there.push_back(placed[k]);
      continue;
    }
    const groupMember& m = group.members[order[k]];
    auto duplicate = cfg_.journal->duplicateOf(m.extra.source, m.file.path, m.file.info.platform.st_size,
                                               placed[k].sourceSha256);
    if (!duplicate) {
      return std::unexpected(duplicate.error());
    }
    const std::optional<std::string>& at = *duplicate;
    if (!at.has_value()) {
      return found();
    }
    there.push_back(placement{*at, placementStatus::identical, placed[k].sourceSha256});
  }
  return found(std::move(there));
}

Error transferLoop::recordPlan(const landing& arrived) {
  const bool acts =
      std::ranges::any_of(arrived.members, [](const landingMember& m) { return !m.alreadyThere; });
  if (!cfg_.move || cfg_.journal == nullptr || arrived.members.size() < 2 || !acts) {
    return {};
  }
  planRecord plan{.run = cfg_.journal->runId(), .members = {}};
  for (const landingMember& member : arrived.members) {
    plan.members.push_back(
        plannedMember{recordedFile{member.src, recordedIdentity::of(member.opened)}, member.dest});
  }
  const journalRecord record = std::move(plan);
  return cfg_.journal->record(std::span(&record, 1));
}

namespace {

// Hands a file to the loop by what reading it came to.
Error handleExamined(transferLoop& loop, examinedFile& file) {
  if (auto* own = std::get_if<Result<extraFileInfo>>(&file.read)) {
    return loop.handle(file.file, std::move(*own));
  }
  if (auto* group = std::get_if<Result<std::shared_ptr<familyGroup>>>(&file.read)) {
    return *group ? loop.handleGrouped(file.file, **group)
                  : loop.handle(file.file, std::unexpected(group->error()));
  }
  if (auto* archived = std::get_if<Result<archivedBefore>>(&file.read)) {
    return *archived ? loop.handleArchived(file.file, **archived)
                     : loop.handle(file.file, std::unexpected(archived->error()));
  }
  if (auto* archived = std::get_if<Result<archivedGroup>>(&file.read)) {
    if (!*archived) {
      return loop.handle(file.file, std::unexpected(archived->error()));
    }
    for (const auto& [member, there] : (*archived)->members) {
      if (Error err = loop.handleArchived(member, there)) {
        return err;
      }
    }
    return {};
  }
  return loop.handleGrouped(file.file, nullptr);
}

}  // namespace

// The task owns its copy of the options, so cfg is taken by value.
Error transfer(Context& ctx, transferConfig cfg,  // NOLINT(performance-unnecessary-value-param)
               contentReaders readers, SourceFileQueue& candidates, transferStreams streams,
               const FileSystemCalls& calls) {
  const std::size_t jobs = cfg.jobs;
  const RunJournal* journal = cfg.journal;
  transferLoop loop(std::move(cfg), streams, calls);
  ReadAhead reads(ctx, candidates, readers, jobs, readAheadBoundFor(jobs, openFileLimit()), journal);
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
    // A termination signal stops the run here: the files in flight end (or
    // are taken back) and the lines of those that landed are written first.
    if (terminationBegun()) {
      Error lost = loop.finish();
      return lost ? lost : errInterrupted();
    }
    if (Error err = handleExamined(loop, *file)) {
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
