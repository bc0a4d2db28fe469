// An undo reads the journal once and keeps, for the run named, the offsets of
// its file and dir records and what earlier undos recorded of each; the
// records themselves are read back one at a time as they are undone. A step
// that an earlier undo began but did not mark finished is decided by what is
// on disk: the archived file still there unchanged is undone now; gone (and,
// for a move, its source back in place) means the earlier undo did it.
#include "undo/undo.h"

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "journal/reader.h"
#include "journal/record.h"
#include "journal/writer.h"
#include "naming/unique_path.h"
#include "transfer/atomic_file.h"
#include "transfer/copy_move.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/strings.h"

namespace zarn {

namespace {

// What the journal holds of a run, without its records' contents.
struct runSteps {
  struct step {
    off_t offset;
    std::optional<std::int64_t> family;
  };
  bool found = false;
  std::vector<step> files;  // copies and moves, in the order recorded
  std::vector<std::pair<off_t, std::string>> dirs;
  std::map<off_t, undoState> states;  // the latest undo record of each
};

Result<runSteps> readRun(const Fd& fd, const std::string& journal, const std::string& run) {
  runSteps steps;
  auto read = readJournal(fd, journal, [&](const journalRecord& record, off_t offset) {
    if (const auto* r = std::get_if<runRecord>(&record)) {
      steps.found = steps.found || r->run == run;
    } else if (const auto* f = std::get_if<fileRecord>(&record)) {
      if (f->run == run && (f->action == fileAction::copy || f->action == fileAction::move)) {
        steps.files.push_back({offset, f->family});
      }
    } else if (const auto* d = std::get_if<dirRecord>(&record)) {
      if (d->run == run) {
        steps.dirs.emplace_back(offset, d->path);
      }
    } else if (const auto* u = std::get_if<undoRecord>(&record)) {
      if (u->run == run) {
        steps.states[static_cast<off_t>(u->of)] = u->state;
      }
    }
  });
  if (!read) {
    return std::unexpected(read.error());
  }
  return steps;
}

std::optional<undoState> stateOf(const runSteps& steps, off_t offset) {
  auto it = steps.states.find(offset);
  return it == steps.states.end() ? std::nullopt : std::optional(it->second);
}

bool finished(const runSteps& steps, off_t offset) {
  auto state = stateOf(steps, offset);
  return state && *state != undoState::begin;
}

// The files still to undo, in groups undone together: each file alone, or a
// family. Groups come newest first; a family's primary (its first record,
// as zarn reports the primary first) leads, its companions follow newest
// first, the reverse of their placing.
std::vector<std::vector<off_t>> undoOrder(const runSteps& steps) {
  std::vector<std::vector<off_t>> groups;
  std::map<std::int64_t, std::size_t> familyGroup;
  for (auto it = steps.files.rbegin(); it != steps.files.rend(); ++it) {
    if (finished(steps, it->offset)) {
      continue;
    }
    const std::optional<std::int64_t> family = it->family;
    if (!family) {
      groups.push_back({it->offset});
      continue;
    }
    auto [at, added] = familyGroup.emplace(*family, groups.size());
    if (added) {
      groups.emplace_back();
    }
    groups[at->second].push_back(it->offset);
  }
  for (auto& group : groups) {
    // Gathered newest first: the primary, the oldest, goes to the front.
    std::rotate(group.rbegin(), group.rbegin() + 1, group.rend());
  }
  return groups;
}

// The destination's identity as its file record has it; fileAt only hands
// on records that have one.
recordedIdentity placedIdentity(const fileRecord& file) {
  return file.dst.identity.value_or(recordedIdentity{});
}

// An archived file opened, and what it was when opened.
struct openedFile {
  Fd fd;
  FileIdentity identity;
};

// Undoes one run against an open journal.
class undoer {
 public:
  undoer(const std::string& journal, const Fd& reader, JournalWriter* writer, const std::string& run,
         Sink& out, const FileSystemCalls& calls)
      : journal_(journal), reader_(reader), writer_(writer), run_(run), out_(out), ladder_(calls) {}

  Error undo(const runSteps& steps) {
    const auto groups = undoOrder(steps);
    std::vector<std::pair<off_t, std::string>> dirs;
    for (const auto& dir : steps.dirs) {
      if (!finished(steps, dir.first)) {
        dirs.push_back(dir);
      }
    }
    if (groups.empty() && dirs.empty()) {
      return say(strCat("nothing left to undo for run ", run_, "\n"));
    }
    for (const auto& group : groups) {
      if (Error e = undoGroup(steps, group)) {
        return e;
      }
    }
    if (Error e = removeDirs(std::move(dirs))) {
      return e;
    }
    return writer_ != nullptr ? writer_->flush() : Error();
  }

 private:
  struct outcome {
    undoState state;
    std::string reason;
  };

  Error say(const std::string& line) {
    out_.write(line);
    return out_.failure();
  }

  Error record(std::vector<journalRecord> records, bool flush) {
    if (writer_ == nullptr) {
      return {};
    }
    if (auto appended = writer_->append(records); !appended) {
      return appended.error();
    }
    return flush ? writer_->flush() : Error();
  }

  Error undoGroup(const runSteps& steps, const std::vector<off_t>& group) {
    // Every member is marked begun, durably, before the first one is acted on.
    std::vector<journalRecord> begun;
    for (off_t offset : group) {
      if (!stateOf(steps, offset)) {
        begun.emplace_back(undoRecord{.run = run_, .of = offset, .state = undoState::begin, .reason = {}});
      }
    }
    if (Error e = record(std::move(begun), true)) {
      return e;
    }
    for (off_t offset : group) {
      auto file = fileAt(offset);
      if (!file) {
        return file.error();
      }
      const bool resumed = stateOf(steps, offset).has_value();
      auto done = file->action == fileAction::copy ? undoCopy(*file, resumed) : undoMove(*file, resumed);
      if (!done) {
        return done.error();
      }
      if (Error e = record(
              {undoRecord{.run = run_, .of = offset, .state = done->state, .reason = done->reason}}, false)) {
        return e;
      }
    }
    return {};
  }

  Result<fileRecord> fileAt(off_t offset) {
    auto record = readRecordAt(reader_, journal_, offset);
    if (!record) {
      return std::unexpected(record.error());
    }
    const auto* file = recordAs<fileRecord>(*record);
    if (file == nullptr || !file->dst.identity) {
      return std::unexpected(
          Error::make(strCat("read ", journal_, ": no file record at offset ", std::to_string(offset))));
    }
    return *file;
  }

  Result<outcome> kept(const fileRecord& file, const std::string& reason) {
    if (Error e = say(strCat("kept ", file.dst.path, ": ", reason, "\n"))) {
      return std::unexpected(e);
    }
    return outcome{undoState::kept, reason};
  }

  Result<outcome> reported(const std::string& line) {
    if (Error e = say(strCat(writer_ == nullptr ? "[dryrun] " : "", line, "\n"))) {
      return std::unexpected(e);
    }
    return outcome{undoState::done, {}};
  }

  // The archived file opened, when its path still shows the file placed,
  // unchanged, of the recorded content; none when it is not that file (or
  // is not there). Only the file's own failures to open or read are errors.
  Result<std::optional<openedFile>> openPlaced(const fileRecord& file) {
    using placed = std::optional<openedFile>;
    const recordedIdentity recorded = placedIdentity(file);
    auto byPath = ladder_.calls().lstat(file.dst.path);
    if (!byPath || !recorded.matches(FileIdentity::of(*byPath))) {
      return placed();
    }
    auto fd = openFile(file.dst.path, O_RDONLY | O_NOFOLLOW);
    if (!fd) {
      return std::unexpected(Error::wrap(strCat("failed to undo ", file.dst.path), fd.error()));
    }
    auto opened = ladder_.calls().fstat(*fd, file.dst.path);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    const FileIdentity identity = FileIdentity::of(*opened);
    if (!recorded.matches(identity)) {
      return placed();
    }
    if (file.sha256) {
      auto sum = calculateChecksum(*fd, file.dst.path);
      if (!sum) {
        return std::unexpected(Error::wrap(strCat("failed to undo ", file.dst.path), sum.error()));
      }
      if (*sum != *file.sha256) {
        return placed();
      }
    }
    return placed(openedFile{std::move(*fd), identity});
  }

  Result<outcome> undoCopy(const fileRecord& file, bool resumed) {
    auto placed = openPlaced(file);
    if (!placed) {
      return std::unexpected(placed.error());
    }
    const std::string& dst = file.dst.path;
    if (!placed->has_value()) {
      // Gone after an undo began: that undo removed it.
      if (resumed && !ladder_.calls().lstat(dst)) {
        return reported(strCat("remove ", dst));
      }
      return kept(file, "changed since the run");
    }
    if (writer_ == nullptr) {
      return reported(strCat("remove ", dst));
    }
    if (Error e = ladder_.calls().unlink(dst)) {
      return std::unexpected(e);
    }
    if (Error e = ladder_.syncDirectory(dirPart(dst))) {
      return std::unexpected(e);
    }
    return reported(strCat("remove ", dst));
  }

  // Whether the file at the source path is the one a begun undo put back: the
  // same file renamed (device and inode), or across file systems a copy of
  // the same size and, when the record has one, the same SHA-256.
  bool putBack(const fileRecord& file) {
    auto byPath = ladder_.calls().lstat(file.src.path);
    if (!byPath) {
      return false;
    }
    const FileIdentity now = FileIdentity::of(*byPath);
    const recordedIdentity placed = placedIdentity(file);
    if (!S_ISREG(now.kind) || now.size != placed.size) {
      return false;
    }
    if (now.device == placed.device) {
      return now.inode == placed.inode;
    }
    if (!file.sha256) {
      return true;
    }
    auto fd = openFile(file.src.path, O_RDONLY | O_NOFOLLOW);
    if (!fd) {
      return false;
    }
    auto sum = calculateChecksum(*fd, file.src.path);
    return sum && *sum == file.sha256;
  }

  Result<outcome> undoMove(const fileRecord& file, bool resumed) {
    auto placed = openPlaced(file);
    if (!placed) {
      return std::unexpected(placed.error());
    }
    const std::string& src = file.src.path;
    const std::string& dst = file.dst.path;
    const std::string line = strCat("move ", dst, " -> ", src);
    const std::optional<openedFile>& opened = *placed;
    if (!opened) {
      return resumed && putBack(file) ? reported(line) : kept(file, "changed since the run");
    }
    const openedSource archived{opened->fd, dst, opened->identity};
    if (ladder_.calls().lstat(src)) {
      // A copy back across file systems that was named but whose archived
      // file was not yet removed: the removal is what is left.
      if (!resumed || !putBack(file)) {
        return kept(file, strCat(src, " exists"));
      }
      if (writer_ != nullptr) {
        if (Error e = removeMovedSource(archived, ladder_)) {
          return std::unexpected(Error::wrap(strCat("failed to undo ", dst), e));
        }
        if (Error e = ladder_.syncDirectory(dirPart(dst))) {
          return std::unexpected(e);
        }
      }
      return reported(line);
    }
    if (writer_ == nullptr) {
      return reported(line);
    }
    if (Error e = ladder_.makeDirAll(dirPart(src), 0777)) {
      return std::unexpected(Error::wrap(strCat("failed to undo ", dst), e));
    }
    if (Error e = moveOpenFile(archived, src, ladder_, copyCheck::none)) {
      // A name taken at the source since the look: kept, as one taken before.
      if (e.is(std::errc::file_exists)) {
        return kept(file, strCat(src, " exists"));
      }
      return std::unexpected(Error::wrap(strCat("failed to undo ", dst), e));
    }
    // The name gone from the archive is durable too before the step is done.
    if (Error e = ladder_.syncDirectory(dirPart(dst))) {
      return std::unexpected(e);
    }
    return reported(line);
  }

  Error removeDirs(std::vector<std::pair<off_t, std::string>> dirs) {
    // Deepest first, so that a parent is looked at once its children are gone.
    auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };
    std::stable_sort(dirs.begin(), dirs.end(), [&](const auto& a, const auto& b) {
      return depth(cleanPath(a.second)) > depth(cleanPath(b.second));
    });
    for (const auto& [offset, path] : dirs) {
      if (writer_ == nullptr) {
        continue;
      }
      undoRecord step{.run = run_, .of = offset, .state = undoState::done, .reason = {}};
      if (::rmdir(path.c_str()) == 0) {
        if (Error e = syncDir(dirPart(path))) {
          return e;
        }
        if (Error e = say(strCat("remove ", path, "\n"))) {
          return e;
        }
      } else if (errno == ENOTEMPTY || errno == EEXIST) {
        step.state = undoState::kept;
        step.reason = "not empty";
      } else if (errno != ENOENT) {
        return Error::fromErrno("remove", path, errno);
      }
      if (Error e = record({step}, false)) {
        return e;
      }
    }
    return {};
  }

  const std::string& journal_;
  const Fd& reader_;
  JournalWriter* writer_;  // none in a dry run
  const std::string& run_;
  Sink& out_;
  NamingLadder ladder_;
};

std::string accountText(const endRecord& end) {
  std::string text = end.interrupted ? "interrupted" : "";
  for (const auto& [name, count] : end.account) {
    text.append(text.empty() ? "" : ", ").append(name).append(" ").append(std::to_string(count));
  }
  return text;
}

}  // namespace

Error listRuns(const std::string& journal, Sink& out) {
  std::vector<runRecord> runs;
  std::map<std::string, endRecord> ends;
  auto read = readJournal(journal, [&](const journalRecord& record, off_t) {
    if (const auto* r = std::get_if<runRecord>(&record)) {
      runs.push_back(*r);
    } else if (const auto* e = std::get_if<endRecord>(&record)) {
      ends[e->run] = *e;
    }
  });
  if (!read) {
    return read.error();
  }
  std::string lines;
  for (const runRecord& r : runs) {
    auto end = ends.find(r.run);
    lines.append(strCat(r.run, " ", r.time, " ", r.dryRun ? "[dryrun] " : "", r.move ? "move " : "copy ",
                        r.source, " -> ", r.destination, ": ",
                        end == ends.end() ? std::string("did not finish") : accountText(end->second), "\n"));
  }
  out.write(lines);
  return out.failure();
}

Error undoRun(const std::string& journal, const std::string& run, bool dryRun, Sink& out,
              const FileSystemCalls& calls) {
  auto reader = openFile(journal, O_RDONLY);
  if (!reader) {
    return reader.error();
  }
  std::optional<JournalWriter> writer;
  if (!dryRun) {
    auto opened = JournalWriter::open(journal);
    if (!opened) {
      return opened.error();
    }
    writer.emplace(std::move(*opened));
  }
  auto steps = readRun(*reader, journal, run);
  if (!steps) {
    return steps.error();
  }
  if (!steps->found) {
    return Error::make(strCat("no run ", run, " in ", journal));
  }
  return undoer(journal, *reader, writer ? &*writer : nullptr, run, out, calls).undo(*steps);
}

}  // namespace zarn
