/*
 * Answers from the journal whether a source is already archived, and appends what the run does.
 * The index holds the journal as open found it, so record also notes each placed file in placed_,
 * and duplicateOf searches both. Each append carries along two kinds of waiting records: "exists"
 * records for files whose timestamps have settled, and hashes that duplicateOf had to read. endRun
 * therefore comes last, as it waits until the remaining files can settle. Without a writer, in a
 * dry run, the queries still work, and record returns at once without an error.
 */
#include "journal/run_journal.h"

#include <fcntl.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <utility>
#include <variant>

#include "naming/unique_path.h"
#include "util/fs.h"

namespace zarn {

std::int64_t nanosecondsNow() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanosecondsOf(now);
}

Result<RunJournal> RunJournal::open(const std::string& path, bool readOnly) {
  // Loaded before the writer is opened, and in a dry run too; a failure here ends open before the
  // journal is opened for appending.
  auto index = JournalIndex::load(path);
  if (!index) {
    return std::unexpected(index.error());
  }
  std::optional<JournalWriter> writer;
  if (!readOnly) {
    auto opened = JournalWriter::open(path);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    writer.emplace(std::move(*opened));
  }
  return RunJournal(std::move(*index), std::move(writer));
}

Error RunJournal::startRun(runRecord record) {
  // Replaces whatever run id the caller put in, so that the start and end records carry the same
  // one.
  record.run = runId_;
  const journalRecord one = std::move(record);
  return this->record(std::span(&one, 1));
}

Error RunJournal::endRun(endRecord record) {
  record.run = runId_;
  // Stays 0 when nothing is unsettled; the wait is then negative and the pause is skipped.
  std::int64_t last = 0;
  for (const unsettled& u : unsettled_) {
    last = std::max(last, u.trustedFrom);
  }
  // After the full wait, the settled() call inside record finds the last entry due, and its
  // "exists" record goes out ahead of the end record. A wait of 1500000000 ns is split into 1 s
  // and 500000000 ns.
  if (const std::int64_t wait = last - nanosecondsNow(); wait > 0) {
    const struct timespec pause { wait / 1'000'000'000, static_cast<long>(wait % 1'000'000'000) };
    ::nanosleep(&pause, nullptr);
  }
  const journalRecord one = std::move(record);
  return this->record(std::span(&one, 1));
}

std::vector<journalRecord> RunJournal::settled(std::int64_t now) {
  std::vector<journalRecord> due;
  // The predicate also does the work: false keeps an entry waiting, while true drops it after
  // adding its record to `due` if the file is unchanged. A file that is gone or altered is dropped
  // without a record.
  std::erase_if(unsettled_, [&](const unsettled& u) {
    if (u.trustedFrom > now) {
      return false;
    }
    auto st = lstatPath(u.record.dst.path);
    if (st && u.record.dst.identity && u.record.dst.identity->matches(FileIdentity::of(*st))) {
      fileRecord seen = u.record;
      // The identity stays that of the first record; the action and the time are what change.
      // `now` has reached trustedFrom, so the new record no longer falls within the granularity.
      seen.action = fileAction::exists;
      seen.recorded = now;
      due.emplace_back(std::move(seen));
    }
    return true;
  });
  return due;
}

Error RunJournal::record(std::span<const journalRecord> records) {
  // Leaves before any bookkeeping, so unsettled_ and placed_ stay empty in a dry run.
  if (!writer_) {
    return {};
  }
  std::vector<journalRecord> lines = settled(nanosecondsNow());
  std::move(learntRecords_.begin(), learntRecords_.end(), std::back_inserter(lines));
  learntRecords_.clear();
  lines.insert(lines.end(), records.begin(), records.end());
  if (lines.empty()) {
    return {};
  }
  // A failed append returns before the loop below, so a file whose record was not written does not
  // count as placed.
  if (auto appended = writer_->append(lines); !appended) {
    return appended.error();
  }
  // Goes over the caller's records, not `lines`: the "exists" and hash records added above concern
  // files already noted.
  for (const journalRecord& r : records) {
    const auto* file = std::get_if<fileRecord>(&r);
    if (file != nullptr && file->dst.identity &&
        (file->action == fileAction::copy || file->action == fileAction::move)) {
      // The later of the two times counts. With mtime 100, ctime 105 and a granularity of 10,
      // trustedFrom is 115: a record made at 110 has to wait, one made at 115 does not.
      const std::int64_t trustedFrom = std::max(file->dst.identity->mtime, file->dst.identity->ctime) +
                                       timestampGranularityOf(file->dst.path, file->dst.identity->device);
      if (trustedFrom > file->recorded) {
        unsettled_.push_back({*file, trustedFrom});
      }
      placed_.emplace(
          file->dst.identity->size,
          archivedCopy{.path = file->dst.path, .identity = *file->dst.identity, .sha256 = file->sha256});
    }
  }
  return writer_->flush();
}

Result<std::optional<archivedCopy>> RunJournal::archivedCopyOf(const std::string& path,
                                                               const struct stat& walked) const {
  auto found = index_.archivedCopyOf(path, walked.st_size, walked.st_mtim);
  if (!found) {
    return std::unexpected(found.error());
  }
  std::optional<archivedCopy> copy = std::move(*found);
  // A copy that could be confirmed just by reading it is answered as none, since this lookup reads
  // no contents.
  if (copy.has_value() && copy->needsContentCheck) {
    return std::optional<archivedCopy>();
  }
  return copy;
}

namespace {

// Any failure of lstatPath, not just a missing file, counts as not existing.
bool exists(const std::string& path) {
  return lstatPath(path).has_value();
}

// The planned member whose source is `path`, as the walk found it now.
const plannedMember* plannedAs(const planRecord& plan, const RunJournal::presentMember& present) {
  for (const plannedMember& member : plan.members) {
    // Size and modification time must agree as well as the path, so a file since replaced under
    // the same name does not take the planned name.
    if (member.src.isSource(present.path, present.walked.st_size, nanosecondsOf(present.walked.st_mtim))) {
      return &member;
    }
  }
  return nullptr;
}

}  // namespace

Result<std::optional<std::vector<std::string>>> RunJournal::resumedPlanOf(
    std::span<const presentMember> present) const {
  using names = std::optional<std::vector<std::string>>;
  if (present.empty()) {
    return names();
  }
  // The plan is looked up by the first member alone; the loop below makes sure that it covers the
  // others.
  auto plan =
      index_.planOf(present.front().path, present.front().walked.st_size, present.front().walked.st_mtim);
  if (!plan) {
    return std::unexpected(plan.error());
  }
  const std::optional<planRecord>& found = *plan;
  if (!found.has_value()) {
    return names();
  }
  std::vector<std::string> planned;
  for (const presentMember& member : present) {
    const plannedMember* as = plannedAs(*found, member);
    if (as == nullptr) {
      // One member without a planned name discards the whole plan, so a family is not split
      // between old names and new ones.
      return names();
    }
    planned.push_back(as->dst);
  }
  // Proof that the move had begun: some planned member is not among those present, its source is
  // gone and its planned name exists. With a plan of A to X and B to Y and just B present, a
  // missing A and an existing X give the answer Y; with A and B both still present the answer is
  // none.
  const bool movedPartway =
      std::any_of(found->members.begin(), found->members.end(), [&](const plannedMember& m) {
        const bool stillHere = std::any_of(present.begin(), present.end(),
                                           [&](const presentMember& p) { return p.path == m.src.path; });
        return !stillHere && !exists(m.src.path) && exists(m.dst);
      });
  return movedPartway ? names(std::move(planned)) : names();
}

Result<std::optional<std::string>> RunJournal::duplicateOf(const Fd& source, const std::string& path,
                                                           off_t size,
                                                           std::optional<std::string>& sourceSha256) {
  auto candidates = index_.archivedFilesOfSize(size);
  if (!candidates) {
    return std::unexpected(candidates.error());
  }
  // The range stays valid through the loops below, because hashOf changes learnt_ and
  // learntRecords_ but not placed_.
  auto [placedFrom, placedTo] = placed_.equal_range(size);
  // With no archived file of this size the source is not read at all, and sourceSha256 stays as
  // the caller passed it.
  if (candidates->empty() && placedFrom == placedTo) {
    return std::optional<std::string>();
  }
  if (!sourceSha256) {
    auto computed = calculateChecksum(source, path);
    if (!computed) {
      return std::unexpected(Error::wrap("failed to checksum " + path, computed.error()));
    }
    sourceSha256 = std::move(*computed);
  }
  const std::string& sourceHash = *sourceSha256;
  // The cheapest hash comes first: the journal's own, then one this run has already read, and a
  // read of the file last.
  for (archivedCopy& archived : *candidates) {
    if (!archived.sha256) {
      archived.sha256 = learnt(archived.identity);
    }
    if (!archived.sha256) {
      archived.sha256 = hashOf(archived);
    }
    // An empty optional is unequal to any string, so a file that could not be read is passed over
    // here.
    if (archived.sha256 == sourceHash) {
      return std::optional<std::string>(archived.path);
    }
  }
  // What this run placed: a copy whose hash is known is looked at on disk
  // only when that hash is the source's, so that many copies of one size
  // cost a comparison each, not a read or an lstat.
  for (auto at = placedFrom; at != placedTo; ++at) {
    archivedCopy& placed = at->second;
    if (placed.sha256 && *placed.sha256 != sourceHash) {
      continue;
    }
    // The file may have been changed or removed since this run placed it, and a path whose content
    // is no longer the recorded one must not be reported as a duplicate.
    auto now = lstatPath(placed.path);
    if (!now || !placed.identity.matches(FileIdentity::of(*now))) {
      continue;
    }
    if (!placed.sha256) {
      // Stored through the reference into placed_, so a later source of the same size finds the
      // hash there.
      placed.sha256 = hashOf(placed);
    }
    if (placed.sha256 == sourceHash) {
      return std::optional<std::string>(placed.path);
    }
  }
  return std::optional<std::string>();
}

std::optional<std::string> RunJournal::learnt(const recordedIdentity& identity) const {
  auto found = learnt_.find(identityKey(identity));
  // Different identities may share a key, so the full identity is compared before the hash is
  // used.
  if (found == learnt_.end() || found->second.identity != identity) {
    return std::nullopt;
  }
  return found->second.sha256;
}

std::optional<std::string> RunJournal::hashOf(const archivedCopy& archived) {
  // O_NOFOLLOW makes the open fail if the path has become a symbolic link, so the hash of the
  // link's target is not taken for the archived file's.
  auto fd = openFile(archived.path, O_RDONLY | O_NOFOLLOW);
  if (!fd) {
    return std::nullopt;  // no longer readable: not a duplicate to trust
  }
  auto hash = calculateChecksum(*fd, archived.path);
  if (!hash) {
    return std::nullopt;
  }
  // Read once in a run: the journal's own hash records are those it held
  // when the run started.
  learnt_.insert_or_assign(identityKey(archived.identity), learntHash{archived.identity, *hash});
  // A dry run keeps the hash in learnt_ for its own later comparisons but queues no record, as
  // record would not write it.
  if (writer_) {
    learntRecords_.emplace_back(hashRecord{{archived.path, archived.identity}, *hash, nanosecondsNow()});
  }
  return std::move(*hash);
}

}  // namespace zarn
