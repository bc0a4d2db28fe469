#include "driver/run.h"

#include <optional>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/queue.h"
#include "driver/cli.h"
#include "driver/count_ahead.h"
#include "driver/environment.h"
#include "driver/progress_display.h"
#include "driver/task_group.h"
#include "driver/walker.h"
#include "journal/run_journal.h"
#include "media/reader.h"
#include "reading/extra_file_info.h"
#include "transfer/transfer.h"
#include "util/line_reader.h"
#include "util/output.h"
#include "util/strings.h"
#include "util/termination.h"

namespace zarn {

namespace {

runRecord runRecordOf(const flags& opts, const environmentSettings& settings) {
  runRecord r;
  r.time = isoTimeNow();
  r.version = ZARN_VERSION;
  r.source = opts.source;
  r.destination = opts.destination;
  r.move = opts.move;
  r.dryRun = opts.dryRun;
  r.knobs = settings.given;
  return r;
}

endRecord endRecordOf(const progressSnapshot& snap, bool interrupted) {
  endRecord r;
  r.time = isoTimeNow();
  r.interrupted = interrupted;
  constexpr std::pair<fileOutcome, const char*> kNames[] = {
      {fileOutcome::transferred, "transferred"},
      {fileOutcome::alreadyThere, "alreadyThere"},
      {fileOutcome::notSupported, "notSupported"},
      {fileOutcome::skippedByMtime, "skippedByMtime"},
      {fileOutcome::overIndexLimit, "overIndexLimit"},
      {fileOutcome::noCaptureDate, "noCaptureDate"},
      {fileOutcome::declined, "declined"},
      {fileOutcome::failed, "failed"},
  };
  for (const auto& [outcome, name] : kNames) {
    r.account.emplace_back(name, static_cast<std::int64_t>(snap.count(outcome)));
  }
  r.account.emplace_back("notReached", static_cast<std::int64_t>(snap.notReached()));
  return r;
}

}  // namespace

namespace {

// Closes the queue on every way out of the walk task.
class closeOnExit {
 public:
  explicit closeOnExit(SourceFileQueue& queue) : queue_(queue) {}
  ~closeOnExit() { queue_.close(); }
  closeOnExit(const closeOnExit&) = delete;
  closeOnExit& operator=(const closeOnExit&) = delete;

 private:
  SourceFileQueue& queue_;
};

}  // namespace

int runMain(int argc, char** argv) {
  FdSink out(1, "/dev/stdout");
  // A failed write here is not looked at: there is nowhere left to report it.
  FdSink errOut(2, "/dev/stderr");

  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const parseOutcome parsed = parseCommandLine(args);
  switch (parsed.result) {
    case parseOutcome::kind::help:
      errOut.write(usageText());
      return 0;
    case parseOutcome::kind::failure:
      errOut.write(strCat(parsed.message, "\n"));
      errOut.write(usageText());
      return 2;
    case parseOutcome::kind::values:
      break;
  }
  const flags& opts = parsed.values;
  if (std::string missing = missingRequiredOption(opts); !missing.empty()) {
    errOut.write(strCat(missing, "\n"));
    return 2;
  }

  const auto settings = readProcessEnvironment();
  if (!settings) {
    errOut.write(strCat(settings.error(), "\n"));
    return 2;
  }

  installTerminationHandlers();

  // Before the tasks, which count into it, and after the sinks, which step
  // around its line.
  const std::unique_ptr<progressDisplay> display =
      progressDisplay::create(settings->progress, opts.move, opts.dryRun, opts.interactive, out, errOut);

  // ZARN_JOURNAL: read before the walk, and a run record on it, so that a
  // journal that cannot be read or written ends the run before anything is done.
  std::optional<RunJournal> journal;
  std::optional<runProgress> counted;  // the journal's account, where no line counts
  if (!settings->journal.empty()) {
    auto opened = RunJournal::open(settings->journal, opts.dryRun);
    if (!opened) {
      errOut.write(strCat(opened.error().message(), "\n"));
      return 1;
    }
    journal.emplace(std::move(*opened));
    if (Error e = journal->startRun(runRecordOf(opts, *settings))) {
      errOut.write(strCat(e.message(), "\n"));
      return 1;
    }
    if (!display) {
      counted.emplace(progressStyle{opts.move, opts.dryRun, numberStyleFromEnvironment()},
                      std::chrono::steady_clock::now());
    }
  }
  runProgress* const progress = display ? &display->progress() : counted ? &*counted : nullptr;
  // Where a person watches the line, a second walk counts what the run will
  // take, so that the total shows long before the walk below gets there.
  std::optional<countAhead> ahead;
  if (display && display->watched()) {
    ahead.emplace(opts.source, opts.mtime, settings->companions, display->progress());
  }

  // A termination signal lets the run finish first: the files in flight end
  // (a copy under way stops at its next chunk and is dropped) or are taken
  // back, the lines of those that landed are written, then the account. A
  // run that asks questions ends at once: it may be waiting for an answer.
  std::optional<FinishFirstOnTermination> finishFirst;
  if (!opts.interactive) {
    finishFirst.emplace();
  }

  // The context comes first: the queue registers a waker on it, and the wait
  // cancels it before the queue goes.
  Context ctx;
  SourceFileQueue candidates(ctx);
  LineReader in(0);
  TaskGroup group(ctx);

  group.start([&] {
    closeOnExit closer(candidates);
    Error err =
        walkTree(opts.source, sourceWalkCallback(opts.mtime, candidates, progress, settings->companions));
    if (!err && progress != nullptr) {
      progress->walkEnded();
    }
    return err;
  });
  group.start([&] {
    // Outlives the transfer's read-ahead, whose end waits for the reads still
    // running.
    const std::unique_ptr<MetadataReader> reader = makeMetadataReader(readerOptions{
        .jobs = settings->jobs, .stayOpen = settings->stayOpen, .quickTimeUtc = settings->quickTimeUtc});
    transferConfig cfg{.destination = opts.destination,
                       .move = opts.move,
                       .dryRun = opts.dryRun,
                       .interactive = opts.interactive,
                       .undated = settings->undated,
                       .verify = settings->verify,
                       .jobs = settings->jobs,
                       .journal = journal ? &*journal : nullptr};
    return transfer(ctx, std::move(cfg), contentReaders{*reader, settings->moreTypes}, candidates,
                    transferStreams{out, errOut, in, progress}, FileSystemCalls::system());
  });

  Error err = group.wait();
  ahead.reset();
  if (progress != nullptr && terminationBegun()) {
    progress->runInterrupted();
  }
  if (display) {
    display->finish(!err.ok());
  }
  if (journal) {
    if (Error e = journal->endRun(endRecordOf(progress->snapshot(), terminationBegun())); e && !err) {
      err = e;
    }
  }
  // A run that a termination signal is ending ends by that signal, not with
  // what the tasks met meanwhile (an exiftool killed, a start cancelled).
  finishFirst.reset();
  endIfTerminationBegun();
  if (err) {
    errOut.write(strCat(err.message(), "\n"));
    return 1;
  }
  return 0;
}

}  // namespace zarn
