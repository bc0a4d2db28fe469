// One ladder of ways to name a finished file without replacing anything, from
// the best a file system may offer down to what every one honours:
//
//   unnamed file (O_TMPFILE)   linked by descriptor (AT_EMPTY_PATH), or
//                              through its /proc/self/fd entry
//   hidden temporary name      renamed with RENAME_NOREPLACE, or
//                              linked, then unlinked, or
//                              renamed over a name claimed with O_EXCL
//
// A move names its source the same way, less the link. Each refusal
// (EOPNOTSUPP for O_TMPFILE, EINVAL for the flag, EPERM for a link, …) drops
// one rung for good on that device, so a file system without unnamed files
// or links costs each refused call once per run, not once per file.
#include "transfer/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "util/path.h"
#include "util/strings.h"
#include "util/termination.h"

namespace zarn {
namespace {

// Hidden temporary names are tried with a fresh counter this many times
// before a taken name counts as a failure.
constexpr int kTemporaryNameAttempts = 100;

bool refusesUnnamedFiles(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// Linking by descriptor needs a capability many processes lack, and is then
// refused with ENOENT.
bool refusesLinkByDescriptor(int err) {
  return err == ENOENT || err == EPERM;
}

bool refusesNoReplaceFlag(int err) {
  return err == EINVAL || err == ENOSYS;
}

bool refusesLinks(int err) {
  return err == EPERM || err == EOPNOTSUPP;
}

constexpr std::string_view kTemporaryPrefix = ".zarn-";
constexpr std::string_view kTemporarySuffix = ".tmp";

std::string temporaryName(unsigned number) {
  return strCat(kTemporaryPrefix, std::to_string(::getpid()), "-", std::to_string(number), kTemporarySuffix);
}

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Exactly the names temporaryName gives, ".zarn-PID-N.tmp": a user's own
// ".zarn-notes.tmp" is none of them.
bool isTemporaryName(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) {
    return false;
  }
  name.remove_prefix(kTemporaryPrefix.size());
  name.remove_suffix(kTemporarySuffix.size());
  const std::size_t dash = name.find('-');
  return dash != std::string_view::npos && isDigits(name.substr(0, dash)) && isDigits(name.substr(dash + 1));
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

NamingLadder::knownWays NamingLadder::waysOf(const std::string& dir) const {
  auto st = calls_.stat(dir);
  if (!st) {
    return {};  // the call that follows meets the same failure and reports it
  }
  std::lock_guard lock(mutex_);
  auto found = refusedByDevice_.find(st->st_dev);
  return {st->st_dev, found == refusedByDevice_.end() ? 0U : found->second};
}

void NamingLadder::learn(knownWays& ways, refusal way) {
  ways.refused |= way;
  if (ways.device) {
    std::lock_guard lock(mutex_);
    refusedByDevice_[*ways.device] |= way;
  }
}

auto NamingLadder::nameWithoutReplacing(const std::string& from, const std::string& to, knownWays& ways,
                                        bool mayLink) -> namingResult {
  if (!ways.refuses(kNoReplaceRename)) {
    Error renamed = calls_.renameNoReplace(from, to);
    if (renamed.ok()) {
      return namedBy::renaming;
    }
    if (!refusesNoReplaceFlag(renamed.errnum())) {
      return std::unexpected(namingFailure{namingFailure::step::rename, renamed});
    }
    learn(ways, kNoReplaceRename);
  }
  if (mayLink && !ways.refuses(kLinks)) {
    Error linked = calls_.link(from, to);
    if (linked.ok()) {
      return namedBy::linking;
    }
    if (!refusesLinks(linked.errnum())) {
      return std::unexpected(namingFailure{namingFailure::step::link, linked});
    }
    learn(ways, kLinks);
  }
  return renameOverClaimedName(from, to);
}

// For file systems that refuse both the no-replace rename and hard links
// (exFAT and FAT through FUSE, SMB shares without Unix extensions): they still
// honour O_EXCL, so a name that is taken fails the claim, and the empty
// placeholder, which no other writer opened, can then be replaced by a
// rename. A run killed between the claim and the rename leaves that empty
// file, marked as a claim and unlocked, which a later placement takes back
// (takeBackAbandonedClaim); no file with content is ever replaced.
auto NamingLadder::renameOverClaimedName(const std::string& from, const std::string& to) -> namingResult {
  // The claim and its rename in one hold: no other name change waits between
  // them, so a kill leaves the empty claim only for the time of one rename.
  const auto hold = calls_.holdNameChanges();
  auto claimFailed = [](Error error) {
    return std::unexpected(namingFailure{namingFailure::step::claim, std::move(error)});
  };
  auto placeholder = calls_.createExclusive(to, 0666);
  if (!placeholder) {
    return claimFailed(Error::fromErrno("open", to, placeholder.error().errnum()));
  }
  markAsClaim(*placeholder, to);  // first: until it is marked, a kill leaves a placeholder for good
  auto claimed = calls_.fstat(*placeholder, to);
  if (!claimed) {
    static_cast<void>(calls_.unlink(to));
    return claimFailed(Error::fromErrno("stat", to, claimed.error().errnum()));
  }
  Error renamed = calls_.rename(from, to);
  if (renamed.ok()) {
    return namedBy::renaming;
  }
  // The placeholder goes only while it is still this claim's own: whatever
  // took its place since is someone else's.
  auto now = calls_.lstat(to);
  if (now && sameFile(*now, *claimed)) {
    static_cast<void>(calls_.unlink(to));
  }
  return std::unexpected(namingFailure{namingFailure::step::rename, renamed});
}

// Locked first, then marked: a placeholder that bears the mark is locked for
// as long as the run that claimed it lives. Where the file system keeps no
// locks it stays unmarked, so no one takes it back.
void NamingLadder::markAsClaim(const Fd& placeholder, const std::string& path) const {
  if (calls_.lockExclusive(placeholder, path, /*wait=*/false).ok()) {
    static_cast<void>(calls_.setTimes(placeholder, path, {.tv_sec = kClaimMark, .tv_nsec = 0}));
  }
}

// Whether st is the time a placeholder was marked with, as a file system that
// keeps local times (FAT, exFAT) may give it back in another zone.
bool NamingLadder::bearsClaimMark(const struct stat& st) {
  constexpr time_t kFurthestZone = time_t{14} * 60 * 60;
  return S_ISREG(st.st_mode) && st.st_size == 0 && st.st_mtim.tv_sec >= kClaimMark - kFurthestZone &&
         st.st_mtim.tv_sec <= kClaimMark + kFurthestZone;
}

auto NamingLadder::lockAbandonedClaim(const std::string& path) const -> std::optional<lockedClaim> {
  auto file = calls_.openExisting(path);
  if (!file) {
    return std::nullopt;
  }
  auto opened = calls_.fstat(*file, path);
  if (!opened || !bearsClaimMark(*opened) || !calls_.lockExclusive(*file, path, /*wait=*/false).ok()) {
    return std::nullopt;  // not a placeholder, or one a live run holds
  }
  return lockedClaim{std::move(*file), *opened};
}

bool NamingLadder::isAbandonedClaim(const std::string& path) const {
  return lockAbandonedClaim(path).has_value();
}

bool NamingLadder::takeBackAbandonedClaim(const std::string& path) const {
  const auto hold = calls_.holdNameChanges();
  if (hold.refused()) {
    return false;
  }
  const auto claim = lockAbandonedClaim(path);
  if (!claim) {
    return false;
  }
  // Removed while locked and only while the name is still the file locked.
  auto now = calls_.lstat(path);
  return now && sameFile(*now, claim->opened) && calls_.unlink(path).ok();
}

Error NamingLadder::flushDirectory(const std::string& dir) const {
  const knownWays ways = waysOf(dir);
  // A move claims its name wherever the flag is refused, a copy only where links are too.
  const bool claims = ways.refuses(kNoReplaceRename);
  const NameChangeHold hold = claims ? calls_.holdNameChanges() : NameChangeHold();
  return calls_.syncDirectory(dir);
}

bool NamingLadder::onAnotherDevice(const std::string& path, const knownWays& ways) const {
  auto st = calls_.lstat(path);
  return st && ways.device && st->st_dev != *ways.device;
}

// A run killed with SIGKILL, or stopped by a crash or a power cut, leaves its
// hidden temporary files behind, unlocked; a live run holds the lock of every
// one of its own (see AtomicFile::lockAgainstSweepers), whatever its process
// id and whichever process now has the id the name carries.
void NamingLadder::sweepBeforeFirstWrite(const std::string& dir) {
  {
    std::lock_guard lock(mutex_);
    if (!sweptDirs_.insert(dir).second) {
      return;
    }
  }
  auto names = calls_.readDirNames(dir);
  if (!names) {
    return;  // the write that follows meets the same failure and reports it
  }
  for (const std::string& name : *names) {
    if (isTemporaryName(name)) {
      removeIfAbandoned(joinPath({dir, name}));
    }
  }
}

// Opened for writing, as NFS grants an exclusive lock only on such a
// descriptor; never through a symbolic link, and without waiting on a FIFO.
void NamingLadder::removeIfAbandoned(const std::string& path) const {
  auto file = calls_.openExisting(path);
  if (!file) {
    return;
  }
  auto opened = calls_.fstat(*file, path);
  if (!opened || !S_ISREG(opened->st_mode)) {
    return;
  }
  if (calls_.lockExclusive(*file, path, /*wait=*/false)) {
    return;  // a live run's, or a file system that keeps no locks
  }
  // Removed while locked and only while the name is still the file locked.
  auto now = calls_.lstat(path);
  if (now && sameFile(*now, *opened)) {
    static_cast<void>(calls_.unlink(path));
  }
}

Error NamingLadder::renameNoReplace(const std::string& src, const std::string& dst) {
  sweepBeforeFirstWrite(dirPart(dst));
  knownWays ways = waysOf(dirPart(dst));
  // Without the flag the rename goes over a claimed name; across file systems
  // it could only fail, so the claim is not even made.
  if (ways.refuses(kNoReplaceRename) && onAnotherDevice(src, ways)) {
    return Error::fromErrno("rename", src, dst, EXDEV);
  }
  // Never linked: a move killed between the link and the unlink would leave
  // its source under both names.
  auto named = nameWithoutReplacing(src, dst, ways, /*mayLink=*/false);
  if (named) {
    return {};
  }
  const namingFailure& failure = named.error();
  if (failure.at == namingFailure::step::claim && !failure.error.is(std::errc::file_exists)) {
    return failure.error;
  }
  return Error::fromErrno("rename", src, dst, failure.error.errnum());
}

bool NamingLadder::isDirectory(const std::string& path) const {
  auto st = calls_.stat(path);
  return st && S_ISDIR(st->st_mode);
}

// Walks up to the deepest directory that exists, then creates downwards.
Error NamingLadder::makeDirAll(const std::string& path, mode_t mode) {
  auto made = makeDirAllNoting(path, mode);
  return made ? Error() : made.error();
}

Result<std::vector<std::string>> NamingLadder::makeDirAllNoting(const std::string& path, mode_t mode) {
  std::vector<std::string> missing;
  std::vector<std::string> created;
  std::string current = path;
  for (;;) {
    auto st = calls_.stat(current);
    if (st) {
      if (!S_ISDIR(st->st_mode)) {
        return std::unexpected(Error::fromErrno("mkdir", current, ENOTDIR));
      }
      break;
    }
    if (!st.error().is(std::errc::no_such_file_or_directory)) {
      return std::unexpected(Error::fromErrno("mkdir", current, st.error().errnum()));
    }
    missing.push_back(current);
    std::string parent = dirPart(current);
    if (parent == current) {
      break;
    }
    current = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (Error made = calls_.mkdir(*it, mode)) {
      // Another process may have created it meanwhile; that is no failure.
      if (made.is(std::errc::file_exists) && isDirectory(*it)) {
        continue;
      }
      return std::unexpected(made);
    }
    created.push_back(*it);
    if (Error e = syncDirectory(dirPart(*it))) {
      return std::unexpected(e);
    }
  }
  return created;
}

// Registered before the file exists, so no moment passes with the file there
// and a termination signal unaware of it.
struct AtomicFile::hiddenName {
  explicit hiddenName(std::string name) : path(std::move(name)), guard(path) {}
  std::string path;
  RemoveOnTermination guard;
};

AtomicFile::AtomicFile(NamingLadder& ladder, const std::string& dst)
    : ladder_(&ladder), dst_(dst), dir_(dirPart(dst)), ways_(ladder.waysOf(dir_)) {}

AtomicFile::AtomicFile(AtomicFile&&) noexcept = default;

AtomicFile::~AtomicFile() {
  fd_.reset();
  if (hidden_) {
    static_cast<void>(ladder_->calls().unlink(hidden_->path));
  }
}

Result<AtomicFile> AtomicFile::create(NamingLadder& ladder, const std::string& dst) {
  ladder.sweepBeforeFirstWrite(dirPart(dst));
  AtomicFile file(ladder, dst);
  if (!file.ways_.refuses(NamingLadder::kUnnamedFiles)) {
    auto unnamed = ladder.calls().openUnnamed(file.dir_, 0666);
    if (unnamed) {
      file.fd_ = std::move(*unnamed);
      return file;
    }
    int err = unnamed.error().errnum();
    if (!refusesUnnamedFiles(err)) {
      return std::unexpected(Error::fromErrno("open", dst, err));
    }
    ladder.learn(file.ways_, NamingLadder::kUnnamedFiles);
  }
  if (Error e = file.createHidden()) {
    return std::unexpected(e);
  }
  return file;
}

Error AtomicFile::createHidden() {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    auto name = std::make_unique<hiddenName>(joinPath({dir_, temporaryName(counter++)}));
    auto fd = ladder_->calls().createExclusive(name->path, 0666);
    if (!fd) {
      if (!fd.error().is(std::errc::file_exists)) {
        return Error::fromErrno("open", dst_, fd.error().errnum());
      }
      continue;
    }
    if (!lockAgainstSweepers(*fd, name->path)) {
      name.reset();  // the name is no longer this file's: nothing to remove at a signal
      continue;
    }
    fd_ = std::move(*fd);
    hidden_ = std::move(name);
    return {};
  }
  return Error::fromErrno("open", dst_, EEXIST);
}

// Between the exclusive create and the lock, another run's sweep may find the
// new file unlocked and remove it. The lock waits for such a sweep to let go,
// so once it is held the name either still is this file, and no sweep will
// take it while it is open, or is gone (or someone else's), and the caller
// tries a fresh name. Where the file system keeps no locks, no sweep can lock
// the file either, and so none removes it.
bool AtomicFile::lockAgainstSweepers(const Fd& fd, const std::string& path) const {
  const FileSystemCalls& calls = ladder_->calls();
  if (calls.lockExclusive(fd, path, /*wait=*/true)) {
    return true;
  }
  auto created = calls.fstat(fd, path);
  auto now = calls.lstat(path);
  if (!created) {
    return true;
  }
  if (!now) {
    return !now.error().is(std::errc::no_such_file_or_directory);
  }
  return sameFile(*now, *created);
}

Error AtomicFile::flush() {
  if (Error e = ladder_->calls().sync(fd_, dst_)) {
    return e;
  }
  flushed_ = true;
  return {};
}

Error AtomicFile::commit() {
  if (Error e = flushed_ ? Error() : flush()) {
    return e;
  }
  if (Error e = hidden_ ? nameHidden() : nameUnnamed()) {
    return e;
  }
  // The new name is durable before a move removes the old one.
  return ladder_->syncDirectory(dir_);
}

// The descriptor's /proc entry, followed, names the same file as the
// descriptor without the capability. Which of the two works is a matter of
// the process rather than the file system, but learning it per device costs
// at most one refused call per device.
Error AtomicFile::nameUnnamed() {
  const FileSystemCalls& calls = ladder_->calls();
  const bool tryDescriptor = !ways_.refuses(NamingLadder::kLinkByDescriptor);
  if (tryDescriptor) {
    Error linked = calls.linkOpenFile(fd_, dst_);
    if (linked.ok()) {
      return {};
    }
    if (!refusesLinkByDescriptor(linked.errnum())) {
      return Error::fromErrno("link", dst_, linked.errnum());
    }
  }
  Error linked = calls.link(strCat("/proc/self/fd/", std::to_string(fd_.get())), dst_);
  if (linked) {
    return Error::fromErrno("link", dst_, linked.errnum());
  }
  // Learnt only once the other way has worked: ENOENT may also have meant a
  // directory removed in the meantime.
  if (tryDescriptor) {
    ladder_->learn(ways_, NamingLadder::kLinkByDescriptor);
  }
  return {};
}

Error AtomicFile::nameHidden() {
  auto named = ladder_->nameWithoutReplacing(hidden_->path, dst_, ways_, /*mayLink=*/true);
  if (!named) {
    using step = NamingLadder::namingFailure::step;
    const NamingLadder::namingFailure& failure = named.error();
    if (failure.at == step::claim) {
      return failure.error;
    }
    return Error::fromErrno(failure.at == step::link ? "link" : "rename", dst_, failure.error.errnum());
  }
  if (*named == NamingLadder::namedBy::linking) {
    // Closed first: many FUSE file systems keep the removed name of a file
    // still open as a hidden one of their own.
    fd_.reset();
    static_cast<void>(ladder_->calls().unlink(hidden_->path));
  }
  hidden_.reset();
  return {};
}

}  // namespace zarn
