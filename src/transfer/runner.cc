#include "transfer/runner.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "naming/unique_path.h"
#include "transfer/lines.h"
#include "util/path.h"
#include "util/strings.h"
#include "util/termination.h"
#include "util/unicode.h"

namespace zarn {

namespace {

// The most reports held behind a landing in flight: lines of files with
// nothing to do, such as those not supported, wait no further back than this.
constexpr std::size_t kMostHeldReports = 256;

// What a copy of `size` bytes may take of its file system beyond its bytes:
// blocks, extents, the directory entry. Landings in flight are started only
// while the file system has room for all of them by this measure.
std::uint64_t footprint(std::uint64_t size) {
  constexpr std::uint64_t kSlack = std::uint64_t{1} << 20;
  return size + size / 32 + kSlack;
}

// Whether a move of a file opened as `opened` into dir is a rename, which
// writes no bytes.
bool onSameDevice(const FileIdentity& opened, const std::string& dir, const FileSystemCalls& calls) {
  auto st = calls.stat(dir);
  return st && st->st_dev == opened.device;
}

bool accepts(std::string_view answer) {
  std::string lowered = toLowerUnicode(answer);
  std::string_view trimmed = trimUnicodeSpace(lowered);
  return trimmed == "y" || trimmed == "yes";
}

// The order members are acted on: companions first, the primary last.
std::vector<std::size_t> actingOrder(std::size_t count) {
  std::vector<std::size_t> order;
  for (std::size_t step = 1; step <= count; ++step) {
    order.push_back(step % count);
  }
  return order;
}

bool interrupted(const std::vector<Result<landedFile>>& results) {
  return std::any_of(results.begin(), results.end(),
                     [](const Result<landedFile>& r) { return !r && r.error().is(errInterrupted()); });
}

Error notActedOn() {
  static const Error kNotActedOn = Error::sentinel("not acted on");
  return kNotActedOn;
}

}  // namespace

// A file's or a landing's part in the run's output, written in walk order.
struct runner::heldReport {
  struct line {
    bool toStandardError;
    std::string text;
  };
  struct counted {
    fileOutcome outcome;
    std::uint64_t size;
    std::uint64_t streamed = 0;  // landingMember::streamed
  };
  std::vector<line> lines;
  std::vector<counted> counts;
  // A member whose identical content stands at its destination.
  void alreadyThere(const landingMember& member) {
    lines.push_back({false, alreadyThereLine(member.src, member.dest)});
    counts.push_back({fileOutcome::alreadyThere, member.size});
  }
  // A landing copied or moved: its lines are built once `done` is ready,
  // or at once from `doneHere` where it was acted on in the loop's thread.
  std::optional<landing> landed;
  std::future<std::vector<Result<landedFile>>> done;
  std::optional<std::vector<Result<landedFile>>> doneHere;

  bool hasLanded() const {
    return !landed || doneHere || done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  std::vector<Result<landedFile>> results() { return doneHere ? std::move(*doneHere) : done.get(); }
  std::uint64_t bytes = 0;  // counted in bytesInFlight_
};

runner::runner(const runnerChoice& choice, transferStreams streams, NamingLadder& ladder)
    : choice_(choice), streams_(streams), ladder_(ladder) {}

runner::~runner() = default;

std::vector<Result<landedFile>> runner::actOn(landing& arrived) const {
  std::vector<landingMember>& members = arrived.members;
  std::vector<Result<landedFile>> results(members.size(), std::unexpected(notActedOn()));
  for (std::size_t k : actingOrder(members.size())) {
    landingMember& member = members[k];
    if (member.alreadyThere) {
      continue;
    }
    if (k == 0 && choice_.move) {
      // The primary stays in the source unless its whole family is archived.
      auto failed = std::find_if(members.begin() + 1, members.end(), [&](const landingMember& m) {
        return !m.alreadyThere && !results[static_cast<std::size_t>(&m - members.data())];
      });
      if (failed != members.end()) {
        results[0] = std::unexpected(Error::make(strCat("companion ", failed->src, " was not transferred")));
        continue;
      }
    }
    copyProgressHook told;
    if (runProgress* const progress = streams_.progress) {
      told = [&member, progress](std::uint64_t bytes) {
        member.streamed += bytes;
        progress->partCopied(bytes);
      };
    }
    const actingScope acting(streams_.progress);
    results[k] = choice_.move ? moveKeepingSource(member.view(), member.dest, ladder_, choice_.check, told)
                              : copyToNewName(member.view(), member.dest, ladder_, choice_.check, told);
  }
  return results;
}

Error runner::actNow(landing arrived) {
  std::vector<Result<landedFile>> results = actOn(arrived);
  auto report = acted(std::move(arrived), 0);
  report->doneHere = std::move(results);
  ++actions_;
  return hold(std::move(report));
}

Error runner::pass(std::string line, fileOutcome outcome, std::uint64_t size) {
  auto report = std::make_unique<heldReport>();
  if (!line.empty()) {
    report->lines.push_back({false, std::move(line)});
  }
  report->counts.push_back({outcome, size});
  return hold(std::move(report));
}

Error runner::hold(std::unique_ptr<heldReport> report) {
  reports_.push_back(std::move(report));
  return writeLanded(mostHeld_);
}

std::unique_ptr<runner::heldReport> runner::acted(landing arrived, std::uint64_t bytes) {
  auto report = std::make_unique<heldReport>();
  report->landed = std::move(arrived);
  report->bytes = bytes;
  return report;
}

std::unique_ptr<runner::heldReport> runner::unacted(
    const landing& arrived, const std::function<std::string(const landingMember&)>& line,
    fileOutcome outcome) const {
  auto report = std::make_unique<heldReport>();
  for (const landingMember& member : arrived.members) {
    if (member.alreadyThere) {
      report->alreadyThere(member);
    } else {
      report->lines.push_back({false, line(member)});
      report->counts.push_back({outcome, member.size});
    }
  }
  return report;
}

Error runner::settleNamesFor(std::string_view base, std::string_view suffix) {
  auto last = std::find_if(reports_.rbegin(), reports_.rend(), [&](const std::unique_ptr<heldReport>& r) {
    return r->landed && std::any_of(r->landed->members.begin(), r->landed->members.end(),
                                    [&](const landingMember& m) { return mayExamine(base, suffix, m.dest); });
  });
  for (auto count = std::distance(last, reports_.rend()); count > 0; --count) {
    if (Error lost = writeOldest()) {
      return lost;
    }
  }
  return {};
}

Error runner::writeLanded(std::size_t held) {
  while (!reports_.empty()) {
    const heldReport& oldest = *reports_.front();
    if (!oldest.hasLanded() && reports_.size() <= held) {
      break;
    }
    if (Error lost = writeOldest()) {
      return lost;
    }
  }
  return {};
}

Error runner::finish() {
  Error lost;
  while (!reports_.empty()) {
    if (Error e = writeOldest(); e && !lost) {
      lost = e;
    }
  }
  if (Error e = writeAlreadyThere(); e && !lost) {
    lost = e;
  }
  return lost;
}

bool runner::mayWaitForMore(const heldReport& report) const {
  if (choice_.journal == nullptr || choice_.dryRun || choice_.interactive || !report.landed.has_value()) {
    return false;
  }
  const std::vector<landingMember>& members = report.landed->members;
  return std::all_of(members.begin(), members.end(), [](const landingMember& m) { return m.alreadyThere; });
}

Error runner::writeAlreadyThere() {
  if (alreadyThereHeld_.empty()) {
    return {};
  }
  std::vector<std::unique_ptr<heldReport>> held = std::move(alreadyThereHeld_);
  std::vector<journalRecord> records = std::move(alreadyThereRecords_);
  alreadyThereHeld_.clear();
  alreadyThereRecords_.clear();
  if (stoppedBy_) {
    return *stoppedBy_;
  }
  // Nothing of theirs landed, so nothing is taken back.
  if (Error e = choice_.journal->record(records)) {
    stoppedBy_ = e;
    return e;
  }
  for (const std::unique_ptr<heldReport>& report : held) {
    write(*report);
  }
  if (Error lost = streams_.out.failure()) {
    stoppedBy_ = lost;
    return lost;
  }
  return {};
}

// Once a line is lost, a serial run stops there: the landings after it that
// have landed since are taken back, and nothing more is written or counted.
// So too after a landing that a termination signal stopped partway, which is
// itself taken back whole (a family is never left split) and gets no line:
// the lines written are those of a serial run stopped there.
Error runner::writeOldest() {
  std::unique_ptr<heldReport> report = std::move(reports_.front());
  reports_.pop_front();
  const bool mayWait = mayWaitForMore(*report);
  if (!mayWait) {
    // The lines held back come first, in walk order.
    if (Error e = writeAlreadyThere()) {
      return e;
    }
  }
  std::optional<landing>& acted = report->landed;
  if (acted.has_value()) {
    landing& landed = *acted;
    std::vector<Result<landedFile>> results = report->results();
    --actions_;
    bytesInFlight_ -= report->bytes;
    if (!stoppedBy_ && interrupted(results)) {
      stoppedBy_ = Error();  // the signal ends the run, not a failure of its own
    }
    if (stoppedBy_) {
      takeBack(landed, results);
      return *stoppedBy_;
    }
    reportLanded(*report, results);
    // On record before its lines: a line printed is a line the journal has.
    if (choice_.journal != nullptr) {
      std::vector<journalRecord> records = recordsOf(landed, results);
      if (mayWait) {
        alreadyThereRecords_.insert(alreadyThereRecords_.end(), std::make_move_iterator(records.begin()),
                                    std::make_move_iterator(records.end()));
        alreadyThereHeld_.push_back(std::move(report));
        return alreadyThereHeld_.size() < kAlreadyThereHeld ? Error() : writeAlreadyThere();
      }
      if (Error e = choice_.journal->record(records)) {
        takeBackReported(landed, results);
        stoppedBy_ = e;
        return e;
      }
    }
  } else if (stoppedBy_) {
    return *stoppedBy_;
  }
  write(*report);
  if (Error lost = streams_.out.failure()) {
    stoppedBy_ = lost;
    return lost;
  }
  return {};
}

void runner::takeBackReported(const landing& landed, const std::vector<Result<landedFile>>& results) {
  if (!choice_.move) {
    takeBack(landed, results);
    return;
  }
  // reportLanded has removed the sources of the members copied across file
  // systems: their copies are the files now, and stay where they landed.
  std::vector<Result<landedFile>> renamedOnly;
  renamedOnly.reserve(results.size());
  for (const Result<landedFile>& result : results) {
    renamedOnly.push_back(result && result->by == landedFile::way::copied
                              ? Result<landedFile>(std::unexpected(notActedOn()))
                              : result);
  }
  takeBack(landed, renamedOnly);
}

void runner::takeBack(const landing& landed, const std::vector<Result<landedFile>>& results) {
  for (std::size_t k = 0; k < results.size(); ++k) {
    if (results[k]) {
      undoLanding(*results[k], landed.members[k].src, landed.members[k].dest, ladder_);
    }
    if (streams_.progress != nullptr) {
      streams_.progress->partDropped(landed.members[k].streamed);
    }
  }
}

std::vector<journalRecord> runner::recordsOf(const landing& landed,
                                             const std::vector<Result<landedFile>>& results) {
  std::vector<journalRecord> records;
  const std::optional<std::int64_t> family =
      landed.members.size() > 1 ? std::optional<std::int64_t>(++families_) : std::nullopt;
  for (std::size_t k = 0; k < landed.members.size(); ++k) {
    const landingMember& member = landed.members[k];
    fileRecord r;
    r.run = choice_.journal->runId();
    r.src = {member.src, recordedIdentity::of(member.opened)};
    r.family = family;
    r.sha256 = member.sha256;
    r.recorded = nanosecondsNow();
    if (!member.alreadyThere && !results[k]) {
      r.action = fileAction::failed;
      r.dst = {member.dest, std::nullopt};
      r.reason = results[k].error().message();
    } else {
      r.action = member.alreadyThere ? fileAction::exists
                 : choice_.move      ? fileAction::move
                                     : fileAction::copy;
      if (member.alreadyThere && member.destinationFound) {
        r.dst = {member.dest, member.destinationFound};
      } else {
        auto now = ladder_.calls().lstat(member.dest);
        r.dst = {member.dest,
                 now ? std::optional(recordedIdentity::of(FileIdentity::of(*now))) : std::nullopt};
      }
    }
    records.emplace_back(std::move(r));
  }
  return records;
}

void runner::reportLanded(heldReport& report, std::vector<Result<landedFile>>& results) {
  if (!report.landed.has_value()) {
    return;
  }
  const std::vector<landingMember>& members = report.landed->members;
  // A move across file systems removes its sources only now, in walk order,
  // after their copies and names are durable and every earlier line is written.
  for (std::size_t k : actingOrder(members.size())) {
    if (choice_.move && results[k] && results[k]->by == landedFile::way::copied) {
      if (Error removed = removeMovedSource(members[k].view(), ladder_)) {
        results[k] = std::unexpected(removed);
      }
    }
  }
  if (interrupted(results)) {
    return;  // the process is ending by a signal before this landing was whole
  }
  for (std::size_t k = 0; k < members.size(); ++k) {
    const landingMember& member = members[k];
    if (member.alreadyThere) {
      report.alreadyThere(member);
    } else if (!results[k]) {
      report.lines.push_back({true, failedLine(member.src, member.dest, results[k].error())});
      report.counts.push_back({fileOutcome::failed, member.size, member.streamed});
    } else {
      report.lines.push_back({false, actionLine(choice_.move, member.src, member.dest)});
      report.counts.push_back({fileOutcome::transferred, member.size, member.streamed});
    }
  }
}

void runner::write(const heldReport& report) {
  if (terminationUnderWay()) {
    return;  // the process is ending by a signal: what it says now is cut short
  }
  for (const heldReport::line& line : report.lines) {
    (line.toStandardError ? streams_.err : streams_.out).write(line.text);
  }
  for (const heldReport::counted& c : report.counts) {
    if (streams_.progress != nullptr) {
      streams_.progress->fileHandled(c.outcome, c.size, c.streamed);
    }
  }
}

namespace {

// Acts on each landing at once, in the loop's thread.
class oneAtATimeRunner : public runner {
 public:
  oneAtATimeRunner(const runnerChoice& choice, transferStreams streams, NamingLadder& ladder)
      : runner(choice, streams, ladder) {}

  Error land(landing arrived) override { return actNow(std::move(arrived)); }
};

// Asks once for each landing, about its first member not already there.
class askFirstRunner final : public oneAtATimeRunner {
 public:
  askFirstRunner(const runnerChoice& choice, transferStreams streams, NamingLadder& ladder)
      : oneAtATimeRunner(choice, streams, ladder) {}

  Error land(landing arrived) override {
    auto asked = std::find_if(arrived.members.begin(), arrived.members.end(),
                              [](const landingMember& m) { return !m.alreadyThere; });
    if (asked == arrived.members.end()) {
      return actNow(std::move(arrived));
    }
    // Written whole and unbuffered before the read, so the question shows
    // while the answer is awaited.
    streams_.out.write(questionText(choice_.move, asked->src, asked->dest));
    if (Error lost = streams_.out.failure()) {
      return lost;  // a question nobody saw is not answered
    }
    if (accepts(streams_.in.readLine())) {
      return actNow(std::move(arrived));
    }
    return hold(unacted(
        arrived, [](const landingMember& m) { return declinedLine(m.src); }, fileOutcome::declined));
  }
};

// Only says what it would do; the destination directories are made all the same.
class dryRunRunner final : public runner {
 public:
  dryRunRunner(const runnerChoice& choice, transferStreams streams, NamingLadder& ladder)
      : runner(choice, streams, ladder) {}

  Error land(landing arrived) override {
    const bool move = choice_.move;
    return hold(unacted(
        arrived, [move](const landingMember& m) { return dryRunLine(move, m.src, m.dest); },
        fileOutcome::transferred));
  }
};

// Up to choice.jobs landings at once, each on a thread kept for the run.
class inFlightRunner final : public runner {
 public:
  inFlightRunner(const runnerChoice& choice, transferStreams streams, NamingLadder& ladder)
      : runner(choice, streams, ladder), threads_(choice.jobs) {
    mostHeld_ = kMostHeldReports;
  }

  // The threads end first, once finish() has let every landing end.
  ~inFlightRunner() override { static_cast<void>(finish()); }
  inFlightRunner(const inFlightRunner&) = delete;
  inFlightRunner& operator=(const inFlightRunner&) = delete;

  Error land(landing arrived) override {
    if (std::all_of(arrived.members.begin(), arrived.members.end(),
                    [](const landingMember& m) { return m.alreadyThere; })) {
      return actNow(std::move(arrived));  // nothing to copy: no thread, no room
    }
    while (actions_ >= choice_.jobs) {
      if (Error lost = writeOldest()) {
        return lost;
      }
    }
    std::uint64_t bytes = 0;
    for (const landingMember& member : arrived.members) {
      if (!member.alreadyThere &&
          !(choice_.move && onSameDevice(member.opened, dirPart(member.dest), ladder_.calls()))) {
        bytes += footprint(member.size);
      }
    }
    if (Error lost = makeRoom(dirPart(arrived.members.front().dest), bytes)) {
      return lost;
    }
    auto report = acted(std::move(arrived), bytes);
    // The report stays where it is while the action reads its landing.
    std::packaged_task<std::vector<Result<landedFile>>()> act(
        [this, l = &*report->landed] { return actOn(*l); });
    report->done = act.get_future();
    if (!threads_.post(act)) {
      act();  // no thread to be had: the landing is acted on here and now
    }
    ++actions_;
    bytesInFlight_ += bytes;
    return hold(std::move(report));
  }

 private:
  // Landings in flight share the free space of their file systems: where
  // the next one might not fit beside them, it waits for them all, and so
  // meets the space a serial run would leave it. Free space is read for the
  // landing's own directory; landings in flight elsewhere count against it too.
  Error makeRoom(const std::string& destDir, std::uint64_t bytes) {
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

  WorkerThreads<std::packaged_task<std::vector<Result<landedFile>>()>> threads_;
};

}  // namespace

std::unique_ptr<runner> makeRunner(const runnerChoice& choice, transferStreams streams,
                                   NamingLadder& ladder) {
  if (choice.dryRun) {
    return std::make_unique<dryRunRunner>(choice, streams, ladder);
  }
  if (choice.interactive) {
    return std::make_unique<askFirstRunner>(choice, streams, ladder);
  }
  if (choice.jobs > 1) {
    return std::make_unique<inFlightRunner>(choice, streams, ladder);
  }
  return std::make_unique<oneAtATimeRunner>(choice, streams, ladder);
}

}  // namespace zarn
