#pragma once

// The read-ahead stage between the walk's queue and the transfer loop. What
// depends only on a file itself (its content check and, for a media file, its
// metadata, read by exiftool) is done for the next files in walk order, up to
// `jobs` at a time, on as many threads kept for the stage (a thread that
// wakes takes the next file sooner than one started for it); everything that
// depends on earlier files stays in the transfer loop, one file at a time.
// Files come out in walk order, so the run's output is the same for any
// number of jobs. At most `jobs` files are held beyond the one being handled,
// and the walker stays streaming: it is blocked until one is taken. With one
// job nothing runs ahead: each file is received and read only when asked for,
// in the calling thread.

#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <variant>

#include "core/context.h"
#include "core/file_info.h"
#include "core/queue.h"
#include "reading/extra_file_info.h"
#include "reading/family.h"
#include "util/error.h"
#include "util/task_thread.h"

namespace zarn {

class RunJournal;

// A file the journal knows to be archived, unchanged since, at `there`: it
// is neither opened nor read.
struct archivedBefore {
  std::string there;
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
               Result<archivedBefore>>
      read;

  // Whether its read failed (which ends the run once it is reached).
  bool failed() const;
};

class ReadAhead {
 public:
  // With a journal (ZARN_JOURNAL; null: none), a file it knows to be
  // archived is handed out as archivedBefore, without being read.
  ReadAhead(const Context& ctx, SourceFileQueue& queue, contentReaders readers, std::size_t jobs,
            const RunJournal* journal);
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
  void fill();

  const Context& ctx_;
  SourceFileQueue& queue_;
  contentReaders readers_;
  const RunJournal* journal_;
  std::size_t jobs_;
  std::deque<std::future<examinedFile>> window_;
  bool closed_ = false;
  bool cancelled_ = false;
  // Last, so it ends first: the reads it runs use readers_.
  WorkerThreads<readTask> threads_;
};

}  // namespace zarn
