#include "driver/walker.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "reading/family.h"
#include "util/fs.h"
#include "util/path.h"

namespace zarn {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinCount = std::numeric_limits<std::int64_t>::min();

__extension__ typedef __int128 int128;

// A directory on the current path: its clean path and its sorted names.
struct dirFrame {
  std::string path;
  std::vector<std::string> names;
  std::size_t next = 0;
};

// Joins a clean directory path and a name read from it. Equal to joinPath for
// these inputs (a name holds no "/" and is never "." or ".."), without
// cleaning the whole path again for every entry.
void joinInto(std::string& out, const std::string& dir, const std::string& name) {
  if (dir == ".") {
    out.assign(name);
    return;
  }
  out.assign(dir);
  if (dir != "/") {
    out.push_back('/');
  }
  out.append(name);
}

// Reads a directory whole, tells the callback about it, and pushes it on the
// stack when its entries are to be visited.
Error enterDir(const std::string& p, std::string cleanP, const walkEntry& entry, const walkFunc& fn,
               std::vector<dirFrame>& stack) {
  auto names = readDirNames(p);
  if (Error err = fn(p, &entry, names ? Error() : names.error())) {
    return err;
  }
  if (!names) {
    return {};
  }
  std::sort(names->begin(), names->end());
  stack.push_back(dirFrame{std::move(cleanP), std::move(*names), 0});
  return {};
}

}  // namespace

Error walkTree(const std::string& root, const walkFunc& fn) {
  auto rootStat = lstatPath(root);
  if (!rootStat) {
    return fn(root, nullptr, rootStat.error());
  }
  const walkEntry rootEntry(baseName(root), *rootStat);
  if (!rootEntry.isDir()) {
    return fn(root, &rootEntry, Error());
  }

  std::vector<dirFrame> stack;
  if (Error err = enterDir(root, cleanPath(root), rootEntry, fn, stack)) {
    return err;
  }
  std::string p;
  while (!stack.empty()) {
    dirFrame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    // The name's storage stays put when the stack grows: frames move their vectors.
    const std::string& name = top.names[top.next++];
    joinInto(p, top.path, name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (Error err = fn(p, nullptr, Error::fromErrno("lstat", p, errno))) {
        return err;
      }
      continue;
    }
    const walkEntry entry(name, st, top.names);
    if (!entry.isDir()) {
      if (Error err = fn(p, &entry, Error())) {
        return err;
      }
      continue;
    }
    if (Error err = enterDir(p, p, entry, fn, stack)) {
      return err;
    }
  }
  return {};
}

std::int64_t ageWindow(std::int64_t mtimeDays) {
  std::int64_t window = 0;
  if (__builtin_mul_overflow(mtimeDays, kNanosPerDay, &window)) {
    return mtimeDays < 0 ? kMinCount : kMaxCount;
  }
  return window;
}

std::int64_t ageOf(const struct timespec& modified, const struct timespec& now) {
  const int128 age = (static_cast<int128>(modified.tv_sec) - now.tv_sec) * kNanosPerSecond +
                     (static_cast<int128>(modified.tv_nsec) - now.tv_nsec);
  return static_cast<std::int64_t>(std::clamp<int128>(age, kMinCount, kMaxCount));
}

bool insideAgeWindow(std::int64_t window, std::int64_t age) {
  if (window < 0) {
    return age > window;
  }
  if (window > 0) {
    const std::int64_t magnitude = age == kMinCount ? kMaxCount : (age < 0 ? -age : age);
    return magnitude >= window;
  }
  return true;
}

void sourceWalkCallback::count(const struct stat& st, std::optional<fileOutcome> passedOver) const {
  if (progress_ == nullptr) {
    return;
  }
  if (candidates_ == nullptr) {
    progress_->fileCounted(fileInfo::sizeOf(st), !passedOver);
    return;
  }
  progress_->fileFound(fileInfo::sizeOf(st));
  if (passedOver) {
    progress_->fileHandled(*passedOver, fileInfo::sizeOf(st));
  }
}

Error sourceWalkCallback::handOn(sourceFile file) const {
  return candidates_ != nullptr ? candidates_->send(std::move(file)) : Error();
}

bool sourceWalkCallback::selects(const struct stat& st) const {
  if (const std::int64_t mtime = mtime_; mtime != 0) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return insideAgeWindow(ageWindow(mtime), ageOf(st.st_mtim, now));
  }
  return true;
}

std::vector<sourceFile> sourceWalkCallback::sameStemFiles(const std::string& p,
                                                          const walkEntry& entry) const {
  std::span<const std::string> names = entry.siblings();
  auto at = std::lower_bound(names.begin(), names.end(), entry.name(), std::less<>());
  if (at == names.end() || *at != entry.name()) {
    return {};
  }
  const std::string dir = p.substr(0, p.size() - entry.name().size());
  std::vector<sourceFile> others;
  for (std::size_t i : sameStemGroup(names, static_cast<std::size_t>(at - names.begin()))) {
    const std::string& name = names[i];
    if (name <= entry.name() || name.starts_with('.')) {
      continue;
    }
    std::string path = dir + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;  // the walk reports or passes over it at its own place
    }
    others.push_back(sourceFile{fileInfo{name, st}, std::move(path)});
  }
  return others;
}

Error sourceWalkCallback::operator()(const std::string& p, const walkEntry* entry, const Error& err) const {
  // A later name of a group was examined with the group; by now a move of
  // its family may have taken it away.
  if (auto later = claimed_.find(p); later != claimed_.end()) {
    const bool handedOn = later->second;
    claimed_.erase(later);
    return handedOn ? handOn(sourceFile{fileInfo{std::string(baseName(p)), {}}, p, {}, true}) : Error();
  }
  if (err) {
    return err;
  }
  if (!entry->isRegular()) {
    return {};
  }
  if (baseName(p).starts_with('.')) {
    return {};
  }
  std::vector<sourceFile> others = companions_ ? sameStemFiles(p, *entry) : std::vector<sourceFile>{};
  if (others.empty()) {
    if (!selects(entry->stat())) {
      count(entry->stat(), fileOutcome::skippedByMtime);
      return {};
    }
    count(entry->stat(), std::nullopt);
    return handOn(sourceFile{entry->info(), p});
  }
  sourceFile file{entry->info(), p, std::move(others), false, selects(entry->stat())};
  bool anySelected = file.selected;
  for (sourceFile& other : file.sameStem) {
    other.selected = selects(other.info.platform);
    anySelected = anySelected || other.selected;
  }
  // Every name is found now; the loop tells what became of each.
  const std::optional<fileOutcome> passedOver =
      anySelected ? std::nullopt : std::optional<fileOutcome>(fileOutcome::skippedByMtime);
  count(entry->stat(), passedOver);
  for (const sourceFile& other : file.sameStem) {
    count(other.info.platform, passedOver);
    claimed_.emplace(other.path, anySelected);
  }
  if (!anySelected) {
    return {};
  }
  return handOn(std::move(file));
}

}  // namespace zarn
