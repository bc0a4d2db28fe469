#include "reading/read_ahead.h"

#include "journal/run_journal.h"

#include <future>
#include <type_traits>
#include <utility>

namespace zarn {

namespace {

examinedFile readNow(sourceFile file, const contentReaders& readers, const RunJournal* journal) {
  if (journal != nullptr && !file.grouped && file.sameStem.empty()) {
    auto there = journal->archivedCopyOf(file.path, file.info.platform);
    if (!there) {
      return examinedFile{std::move(file), Result<archivedBefore>(std::unexpected(there.error()))};
    }
    if (std::optional<std::string>& found = *there; found.has_value()) {
      return examinedFile{std::move(file), Result<archivedBefore>(archivedBefore{std::move(*found)})};
    }
  }
  if (file.grouped) {
    return examinedFile{std::move(file), readWithItsGroup{}};
  }
  if (!file.sameStem.empty()) {
    auto group = readFamilyGroup(file, readers);
    return examinedFile{std::move(file), std::move(group)};
  }
  auto extra = readExtraFileInfo(file, readers);
  return examinedFile{std::move(file), std::move(extra)};
}

// A future that already holds the file read in this thread.
std::future<examinedFile> readInline(sourceFile file, const contentReaders& readers,
                                     const RunJournal* journal) {
  std::promise<examinedFile> done;
  done.set_value(readNow(std::move(file), readers, journal));
  return done.get_future();
}

}  // namespace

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
                     const RunJournal* journal)
    : ctx_(ctx),
      queue_(queue),
      readers_(readers),
      journal_(journal),
      jobs_(jobs > 0 ? jobs : 1),
      threads_(jobs_) {}

void ReadAhead::fill() {
  while (!closed_ && !cancelled_ && window_.size() < jobs_) {
    std::optional<sourceFile> file = queue_.receive();
    if (!file) {
      closed_ = true;
      break;
    }
    if (ctx_.isCancelled()) {
      cancelled_ = true;
      break;
    }
    if (jobs_ == 1) {
      window_.push_back(readInline(std::move(*file), readers_, journal_));
      continue;
    }
    readTask read(
        [file = std::move(*file), this]() mutable { return readNow(std::move(file), readers_, journal_); });
    window_.push_back(read.get_future());
    if (!threads_.post(read)) {
      read();  // no thread to be had: this file is read here and now, as with one job
    }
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
  examinedFile oldest = window_.front().get();
  window_.pop_front();
  // The next reads run while the caller handles this file; a failed read
  // ends the run, so none is started after it.
  if (jobs_ > 1 && !oldest.failed()) {
    fill();
  }
  return std::optional<examinedFile>(std::move(oldest));
}

}  // namespace zarn
