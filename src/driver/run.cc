#include "driver/run.h"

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
#include "media/reader.h"
#include "transfer/file_record.h"
#include "transfer/transfer.h"
#include "util/line_reader.h"
#include "util/output.h"
#include "util/strings.h"
#include "util/termination.h"

namespace zarn {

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
  runProgress* const progress = display ? &display->progress() : nullptr;
  // Where a person watches the line, a second walk counts what the run will
  // take, so that the total shows long before the walk below gets there.
  std::optional<countAhead> ahead;
  if (display && display->watched()) {
    ahead.emplace(opts.source, opts.mtime, settings->companions, display->progress());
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
                       .jobs = settings->jobs};
    return transfer(ctx, std::move(cfg), contentReaders{*reader, settings->moreTypes}, candidates,
                    transferStreams{out, errOut, in, progress}, FileSystemCalls::system());
  });

  Error err = group.wait();
  ahead.reset();
  if (display) {
    display->finish(!err.ok());
  }
  if (err) {
    errOut.write(strCat(err.message(), "\n"));
    return 1;
  }
  return 0;
}

}  // namespace zarn
