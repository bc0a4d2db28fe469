#include "journal/index.h"

#include <sys/vfs.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "util/fs.h"

namespace zarn {

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t value) {
  // splitmix64's finaliser over the running value.
  h ^= value + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 31;
  return h;
}

std::int64_t lastChange(const recordedIdentity& identity) {
  return std::max(identity.mtime, identity.ctime);
}

}  // namespace

std::uint64_t sourceKey(std::string_view path, off_t size, std::int64_t mtime) {
  std::uint64_t h = std::hash<std::string_view>{}(path);
  h = mix(h, static_cast<std::uint64_t>(size));
  return mix(h, static_cast<std::uint64_t>(mtime));
}

std::uint64_t identityKey(const recordedIdentity& identity) {
  std::uint64_t h = mix(0, static_cast<std::uint64_t>(identity.device));
  h = mix(h, static_cast<std::uint64_t>(identity.inode));
  h = mix(h, static_cast<std::uint64_t>(identity.size));
  h = mix(h, static_cast<std::uint64_t>(identity.mtime));
  return mix(h, static_cast<std::uint64_t>(identity.ctime));
}

Result<JournalIndex> JournalIndex::load(const std::string& path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) {
    if (fd.error().is(std::errc::no_such_file_or_directory)) {
      return JournalIndex(Fd(), path);
    }
    return std::unexpected(fd.error());
  }
  JournalIndex index(std::move(*fd), path);
  auto stats = readJournal(
      index.fd_, path, [&index](const journalRecord& record, off_t offset) { index.note(record, offset); });
  if (!stats) {
    return std::unexpected(stats.error());
  }
  index.stats_ = *stats;
  index.sortKeys();
  return index;
}

void JournalIndex::note(const journalRecord& record, off_t offset) {
  if (const auto* file = std::get_if<fileRecord>(&record)) {
    if (file->action == fileAction::failed || !file->src.identity || !file->dst.identity) {
      return;
    }
    bySource_.push_back(
        {sourceKey(file->src.path, file->src.identity->size, file->src.identity->mtime), offset});
    bySize_.push_back({static_cast<std::uint64_t>(file->dst.identity->size), offset});
  } else if (const auto* hash = std::get_if<hashRecord>(&record)) {
    if (hash->dst.identity) {
      hashes_.push_back({identityKey(*hash->dst.identity), offset});
    }
  } else if (const auto* plan = std::get_if<planRecord>(&record)) {
    for (const plannedMember& member : plan->members) {
      if (member.src.identity) {
        plans_.push_back(
            {sourceKey(member.src.path, member.src.identity->size, member.src.identity->mtime), offset});
      }
    }
  }
}

void JournalIndex::sortKeys() {
  for (auto* keys : {&bySource_, &bySize_, &hashes_, &plans_}) {
    std::sort(keys->begin(), keys->end());
    keys->shrink_to_fit();
  }
}

Result<std::optional<journalRecord>> JournalIndex::recordAt(off_t offset) const {
  if (!fd_) {
    return std::optional<journalRecord>();
  }
  return readRecordAt(fd_, path_, offset);
}

namespace {

// The offsets with this key, newest (largest offset) first.
template <class Keys>
auto offsetsOf(const Keys& keys, std::uint64_t key) {
  struct range {
    typename Keys::const_reverse_iterator from, to;
    auto begin() const { return from; }
    auto end() const { return to; }
  };
  auto lower = std::lower_bound(keys.begin(), keys.end(), key,
                                [](const auto& k, std::uint64_t v) { return k.key < v; });
  auto upper = std::upper_bound(keys.begin(), keys.end(), key,
                                [](std::uint64_t v, const auto& k) { return v < k.key; });
  return range{std::make_reverse_iterator(upper), std::make_reverse_iterator(lower)};
}

}  // namespace

Result<std::optional<hashRecord>> JournalIndex::newestHash(const recordedIdentity& identity) const {
  for (const keyed& k : offsetsOf(hashes_, identityKey(identity))) {
    auto record = recordAt(k.offset);
    if (!record) {
      return std::unexpected(record.error());
    }
    const auto* hash = recordAs<hashRecord>(*record);
    if (hash != nullptr && hash->dst.identity == identity) {
      return *hash;
    }
  }
  return std::optional<hashRecord>();
}

// How far apart two changes of a file on path's file system may be and still
// get the same times: Linux stamps files with a coarse clock (a few
// milliseconds) on the file systems that keep nanoseconds; any other (FAT and
// exFAT keep two seconds, and what a FUSE, NFS or SMB mount keeps is not
// known here) counts as the coarsest.
std::int64_t timestampGranularityOf(const std::string& path) {
  constexpr std::int64_t kCoarseClockNs = 10'000'000;
  constexpr unsigned long kFineGrained[] = {0xEF53UL /* ext2-4 */, 0x58465342UL /* XFS */,
                                            0x9123683EUL /* Btrfs */, 0x01021994UL /* tmpfs */,
                                            0xF2F52010UL /* F2FS */};
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) {
    return kTimestampGranularityNs;
  }
  const auto type = static_cast<unsigned long>(fs.f_type);
  return std::find(std::begin(kFineGrained), std::end(kFineGrained), type) != std::end(kFineGrained)
             ? kCoarseClockNs
             : kTimestampGranularityNs;
}

Result<std::optional<archivedCopy>> JournalIndex::stillArchived(off_t offset) const {
  auto record = recordAt(offset);
  if (!record) {
    return std::unexpected(record.error());
  }
  const auto* file = recordAs<fileRecord>(*record);
  if (file == nullptr) {
    return std::optional<archivedCopy>();
  }
  return stillArchived(*file, offset);
}

Result<std::optional<archivedCopy>> JournalIndex::stillArchived(const fileRecord& file, off_t offset) const {
  if (!file.dst.identity) {
    return std::optional<archivedCopy>();
  }
  auto now = lstatPath(file.dst.path);
  if (!now || !file.dst.identity->matches(FileIdentity::of(*now))) {
    return std::optional<archivedCopy>();
  }
  archivedCopy copy{.path = file.dst.path,
                    .identity = *file.dst.identity,
                    .sha256 = file.sha256,
                    .needsContentCheck = false,
                    .offset = offset};
  std::int64_t trustedSince = file.recorded;
  auto hash = newestHash(copy.identity);
  if (!hash) {
    return std::unexpected(hash.error());
  }
  if (const std::optional<hashRecord>& newest = *hash; newest) {
    copy.sha256 = newest->sha256;
    trustedSince = std::max(trustedSince, newest->recorded);
  }
  copy.needsContentCheck = trustedSince - lastChange(copy.identity) < timestampGranularityOf(copy.path);
  return copy;
}

Result<std::optional<archivedCopy>> JournalIndex::archivedCopyOf(std::string_view path, off_t size,
                                                                 const struct timespec& mtime) const {
  const std::int64_t mtimeNs = nanosecondsOf(mtime);
  for (const keyed& k : offsetsOf(bySource_, sourceKey(path, size, mtimeNs))) {
    auto record = recordAt(k.offset);
    if (!record) {
      return std::unexpected(record.error());
    }
    const auto* file = recordAs<fileRecord>(*record);
    // Another source with the same key: passed over.
    if (file == nullptr || !file->src.isSource(path, size, mtimeNs)) {
      continue;
    }
    // Only the newest record of the source counts: what it says holds or nothing does.
    return stillArchived(*file, k.offset);
  }
  return std::optional<archivedCopy>();
}

Result<std::vector<archivedCopy>> JournalIndex::archivedFilesOfSize(off_t size) const {
  std::vector<archivedCopy> found;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const keyed& k : offsetsOf(bySize_, static_cast<std::uint64_t>(size))) {
    auto copy = stillArchived(k.offset);
    if (!copy) {
      return std::unexpected(copy.error());
    }
    if (std::optional<archivedCopy>& still = *copy;
        still && seen.emplace(still->identity.device, still->identity.inode).second) {
      found.push_back(std::move(*still));
    }
  }
  return found;
}

Result<std::optional<planRecord>> JournalIndex::planOf(std::string_view path, off_t size,
                                                       const struct timespec& mtime) const {
  const std::int64_t mtimeNs = nanosecondsOf(mtime);
  for (const keyed& k : offsetsOf(plans_, sourceKey(path, size, mtimeNs))) {
    auto record = recordAt(k.offset);
    if (!record) {
      return std::unexpected(record.error());
    }
    const auto* plan = recordAs<planRecord>(*record);
    if (plan == nullptr) {
      continue;
    }
    for (const plannedMember& member : plan->members) {
      if (member.src.isSource(path, size, mtimeNs)) {
        return std::optional<planRecord>(*plan);
      }
    }
  }
  return std::optional<planRecord>();
}

Result<off_t> JournalIndex::firstRecordOf(std::string_view path, off_t size, const struct timespec& mtime,
                                          const archivedCopy& copy) const {
  const std::int64_t mtimeNs = nanosecondsOf(mtime);
  off_t first = copy.offset;
  for (const keyed& k : offsetsOf(bySource_, sourceKey(path, size, mtimeNs))) {
    if (k.offset >= copy.offset) {
      continue;
    }
    auto record = recordAt(k.offset);
    if (!record) {
      return std::unexpected(record.error());
    }
    const auto* file = recordAs<fileRecord>(*record);
    if (file == nullptr || !file->src.isSource(path, size, mtimeNs)) {
      continue;  // another source with the same key
    }
    if (file->dst.path != copy.path || file->dst.identity != copy.identity) {
      break;  // an older placement of this source
    }
    first = k.offset;
  }
  return first;
}

}  // namespace zarn
