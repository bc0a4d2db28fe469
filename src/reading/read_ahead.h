#pragma once

// The read-ahead stage between the walk's queue and the transfer loop. What
// depends only on a file itself (its content check and, for a media file, its
// metadata, read by exiftool) is done for the next files in walk order, up to
// `jobs` at a time, on as many threads kept for the stage (a thread that
// wakes takes the next file sooner than one started for it); everything that
// depends on earlier files stays in the transfer loop, one file at a time.
// Files come out in walk order, so the run's output is the same for any
// number of jobs. Reads run further ahead than `jobs` files, within a bound
// (readAheadBound), so that a reader that finishes a later file before the
// oldest goes on to the next instead of waiting for the oldest to be taken.
// The walker stays streaming: it is blocked until a file is taken. With one
// job nothing runs ahead: each file is received and read only when asked
// for, in the calling thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/file_info.h"
#include "core/queue.h"
#include "journal/record.h"
#include "reading/extra_file_info.h"
#include "reading/family.h"
#include "util/error.h"
#include "util/task_thread.h"

namespace zarn {

class RunJournal;

// A file the journal knows to be archived, unchanged since, at `there`: it
// is neither opened nor read. `found` is what the look-up found there, the
// identity its record holds.
struct archivedBefore {
  std::string there;
  recordedIdentity found;
};

// A group (ZARN_COMPANIONS) every name of which the journal knows to be
// archived, unchanged since: each name and where it lies, in the order of
// the records made when they were placed (a family's primary first, as its
// lines were written). None is opened or read, and the group's later names
// in the walk come as readWithItsGroup.
struct archivedGroup {
  std::vector<std::pair<sourceFile, archivedBefore>> members;
};

// A later name of a group (ZARN_COMPANIONS), at its own place in the walk:
// it was read with the group's first name and is not read again.
struct readWithItsGroup {};

// A file from the walk and what reading it came to: its own content, or at
// the first name of a group the whole group's, in one read so that its
// names' reads stay together, or nothing for a group's later name.
struct examinedFile {
  sourceFile file;
  std::variant<Result<extraFileInfo>, Result<std::shared_ptr<familyGroup>>, readWithItsGroup,
               Result<archivedBefore>, Result<archivedGroup>>
      read;

  // Whether its read failed (which ends the run once it is reached).
  bool failed() const;
};

// How much the read-ahead may hold: files being read, or read and not yet
// handed out. `files` counts descriptors (each held file keeps its source
// open; a group's first name counts each name of its group, a later name one
// more) and `bytes` their sizes as the walk saw them. A file is taken while
// both stay within the bound, and always while the window holds fewer than
// `jobs` files, whatever their size, so that `jobs` reads can run; with one
// job nothing more.
struct readAheadBound {
  std::size_t files = 1;
  std::uint64_t bytes = 0;
};

// The bound of a run with `jobs` reads at once where `openFiles` descriptors
// may be open (the process's limit): 4 × jobs files, but at most 64 more than
// jobs and at most an eighth of openFiles, never fewer than jobs; 256 MiB.
// Long-running exiftools and copies in flight take about 6 × jobs
// descriptors, so a run whose jobs fitted the limit before the window went
// past jobs still does.
readAheadBound readAheadBoundFor(std::size_t jobs, std::size_t openFiles);

class ReadAhead {
 public:
  // With a journal (ZARN_JOURNAL; null: none), a file it knows to be
  // archived is handed out as archivedBefore, and a group all of whose
  // names it knows to be archived as archivedGroup, without being read.
  // The journal is asked in the calling thread as each file enters the
  // window (a look-up is a few microseconds); only files to be read go to
  // the reading threads.
  ReadAhead(const Context& ctx, SourceFileQueue& queue, contentReaders readers, std::size_t jobs,
            readAheadBound bound, const RunJournal* journal);
  // Waits for the reads under way: no exiftool outlives the stage. A file
  // handed to a thread that has not begun its read is not read.
  ~ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next file in walk order, once its read is done; nullopt when the queue
  // is closed and every file has been handed out. A file received after the
  // run was cancelled is not read: once the files before it are handed out,
  // the context's error comes back instead.
  Result<std::optional<examinedFile>> next();

 private:
  using readTask = std::packaged_task<examinedFile()>;
  // A file in the window: its read on a thread, or what reading it here
  // found, and what it counts for in the bound.
  struct heldRead {
    std::future<examinedFile> read;
    std::optional<examinedFile> readHere;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
  };
  void fill();
  bool hasRoom() const;
  bool fits(const heldRead& held) const;
  void start(sourceFile file, heldRead held);

  const Context& ctx_;
  SourceFileQueue& queue_;
  contentReaders readers_;
  const RunJournal* journal_;
  std::size_t jobs_;
  readAheadBound bound_;
  std::deque<heldRead> window_;
  std::size_t filesHeld_ = 0;
  std::uint64_t bytesHeld_ = 0;
  // Received from the queue, to be read once it fits in the window.
  std::optional<sourceFile> waiting_;
  bool closed_ = false;
  bool cancelled_ = false;
  // Last, so it ends first: the reads it runs use readers_.
  WorkerThreads<readTask> threads_;
};

}  // namespace zarn
