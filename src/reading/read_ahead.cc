#include "reading/read_ahead.h"

#include <algorithm>
#include <future>
#include <tuple>
#include <type_traits>
#include <utility>

#include "journal/run_journal.h"

namespace zarn {

namespace {

// The group headed by `head`, when the journal knows each of its names to be
// archived and each is inside the -mtime window; none when any is not.
Result<std::optional<archivedGroup>> archivedGroupOf(const sourceFile& head, const RunJournal& journal) {
  struct archivedName {
    const sourceFile* name;
    archivedBefore there;
    off_t recordedAt;
  };
  std::vector<const sourceFile*> names{&head};
  for (const sourceFile& name : head.sameStem) {
    names.push_back(&name);
  }
  std::vector<archivedName> found;
  found.reserve(names.size());
  for (const sourceFile* name : names) {
    if (!name->selected) {
      return std::nullopt;
    }
    auto there = journal.archivedCopyOf(name->path, name->info.platform);
    if (!there) {
      return std::unexpected(there.error());
    }
    const std::optional<archivedCopy>& copy = *there;
    if (!copy.has_value()) {
      return std::nullopt;
    }
    auto placedAt = journal.placedAt(name->path, name->info.platform, *copy);
    if (!placedAt) {
      return std::unexpected(placedAt.error());
    }
    found.push_back(archivedName{name, archivedBefore{copy->path, copy->identity}, *placedAt});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const archivedName& a, const archivedName& b) { return a.recordedAt < b.recordedAt; });
  archivedGroup group;
  group.members.reserve(found.size());
  for (archivedName& member : found) {
    sourceFile file = *member.name;
    file.sameStem.clear();
    group.members.emplace_back(std::move(file), std::move(member.there));
  }
  return group;
}

// What a file comes to without being read: the journal's answer, or a
// group's later name; none when it has to be read (file is then left as it
// was).
std::optional<examinedFile> examinedUnread(sourceFile& file, const RunJournal* journal) {
  if (journal != nullptr && !file.grouped) {
    if (file.sameStem.empty()) {
      auto there = journal->archivedCopyOf(file.path, file.info.platform);
      if (!there) {
        return examinedFile{std::move(file), Result<archivedBefore>(std::unexpected(there.error()))};
      }
      if (std::optional<archivedCopy>& found = *there; found.has_value()) {
        return examinedFile{std::move(file),
                            Result<archivedBefore>(archivedBefore{std::move(found->path), found->identity})};
      }
    } else {
      auto group = archivedGroupOf(file, *journal);
      if (!group) {
        return examinedFile{std::move(file), Result<archivedGroup>(std::unexpected(group.error()))};
      }
      if (std::optional<archivedGroup>& found = *group; found.has_value()) {
        return examinedFile{std::move(file), Result<archivedGroup>(std::move(*found))};
      }
    }
  }
  if (file.grouped) {
    return examinedFile{std::move(file), readWithItsGroup{}};
  }
  return std::nullopt;
}

// A file's own content, or its group's.
examinedFile readContent(sourceFile file, const contentReaders& readers) {
  if (!file.sameStem.empty()) {
    auto group = readFamilyGroup(file, readers);
    return examinedFile{std::move(file), std::move(group)};
  }
  auto extra = readExtraFileInfo(file, readers);
  return examinedFile{std::move(file), std::move(extra)};
}

constexpr std::uint64_t kMostBytesHeld = 256ULL << 20;

// What a file counts for in the bound: its open source, or at a group's
// first name every name's, and their bytes; a later name only its place.
std::pair<std::size_t, std::uint64_t> weightOf(const sourceFile& file) {
  if (file.grouped) {
    return {1, 0};
  }
  std::uint64_t bytes = file.info.size();
  for (const sourceFile& name : file.sameStem) {
    bytes += name.info.size();
  }
  return {1 + file.sameStem.size(), bytes};
}

}  // namespace

readAheadBound readAheadBoundFor(std::size_t jobs, std::size_t openFiles) {
  if (jobs <= 1) {
    return readAheadBound{1, kMostBytesHeld};
  }
  const std::size_t ahead = std::min({4 * jobs, jobs + 64, openFiles / 8});
  return readAheadBound{std::max(jobs, ahead), kMostBytesHeld};
}

bool examinedFile::failed() const {
  return std::visit(
      [](const auto& r) {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, readWithItsGroup>) {
          return false;
        } else {
          return !r.has_value();
        }
      },
      read);
}

ReadAhead::ReadAhead(const Context& ctx, SourceFileQueue& queue, contentReaders readers, std::size_t jobs,
                     readAheadBound bound, const RunJournal* journal)
    : ctx_(ctx),
      queue_(queue),
      readers_(readers),
      journal_(journal),
      jobs_(jobs > 0 ? jobs : 1),
      bound_(bound),
      threads_(jobs_) {}

// With one job nothing runs ahead, whatever the bound.
bool ReadAhead::hasRoom() const {
  return window_.size() < jobs_ || (jobs_ > 1 && filesHeld_ < bound_.files && bytesHeld_ <= bound_.bytes);
}

bool ReadAhead::fits(const heldRead& held) const {
  return window_.size() < jobs_ ||
         (jobs_ > 1 && filesHeld_ + held.files <= bound_.files && bytesHeld_ + held.bytes <= bound_.bytes);
}

void ReadAhead::fill() {
  while (!cancelled_) {
    if (!waiting_) {
      // Nothing is received that could not be taken now: the walker stays
      // where it would be with the window as it is.
      if (closed_ || !hasRoom()) {
        return;
      }
      waiting_ = queue_.receive();
      if (!waiting_) {
        closed_ = true;
        return;
      }
    }
    if (ctx_.isCancelled()) {
      cancelled_ = true;
      waiting_.reset();
      return;
    }
    heldRead held;
    std::tie(held.files, held.bytes) = weightOf(*waiting_);
    if (!fits(held)) {
      return;
    }
    sourceFile file = std::move(*waiting_);
    waiting_.reset();
    start(std::move(file), std::move(held));
  }
}

void ReadAhead::start(sourceFile file, heldRead held) {
  filesHeld_ += held.files;
  bytesHeld_ += held.bytes;
  // What needs no read is settled here: a thread is handed only a file to
  // read, so a rerun the journal answers makes no hand-overs to them.
  if (std::optional<examinedFile> unread = examinedUnread(file, journal_)) {
    held.readHere = std::move(*unread);
    window_.push_back(std::move(held));
    return;
  }
  if (jobs_ == 1) {
    held.readHere = readContent(std::move(file), readers_);
    window_.push_back(std::move(held));
    return;
  }
  readTask read([file = std::move(file), this]() mutable { return readContent(std::move(file), readers_); });
  held.read = read.get_future();
  window_.push_back(std::move(held));
  if (!threads_.post(read)) {
    read();  // no thread to be had: this file is read here and now, as with one job
  }
}

Result<std::optional<examinedFile>> ReadAhead::next() {
  fill();
  if (window_.empty()) {
    if (cancelled_) {
      return std::unexpected(ctx_.err());
    }
    return std::optional<examinedFile>();
  }
  std::optional<examinedFile>& readHere = window_.front().readHere;
  examinedFile oldest = readHere ? std::move(*readHere) : window_.front().read.get();
  filesHeld_ -= window_.front().files;
  bytesHeld_ -= window_.front().bytes;
  window_.pop_front();
  // The next reads run while the caller handles this file; a failed read
  // ends the run, so none is started after it.
  if (jobs_ > 1 && !oldest.failed()) {
    fill();
  }
  return std::optional<examinedFile>(std::move(oldest));
}

}  // namespace zarn
