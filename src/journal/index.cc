/*
 * Keeps four sorted lists of 64-bit keys and journal offsets, and answers look-ups by reading the
 * records behind them back. Loading passes each line through note, which files what keysOfLine
 * found, and then sorts; the look-ups search by halves and depend on that order. A hashed key is
 * only a hint, so the decoded record is compared with what was asked before it counts, and an
 * archived file must also match what lstat says now. The look-ups share one block of journal bytes
 * behind a mutex.
 */
#include "journal/index.h"

#include <sys/vfs.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "journal/json.h"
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

// Setting a file's modification time back still moves its ctime forward, so the later of the two
// bounds the last change even when mtime is old.
std::int64_t lastChange(const recordedIdentity& identity) {
  return std::max(identity.mtime, identity.ctime);
}

}  // namespace

// std::hash promises no fixed value from one program to another, so these keys suit an index
// rebuilt at each load, not storage.
std::uint64_t sourceKey(std::string_view path, off_t size, std::int64_t mtime) {
  std::uint64_t h = std::hash<std::string_view>{}(path);
  h = mix(h, static_cast<std::uint64_t>(size));
  return mix(h, static_cast<std::uint64_t>(mtime));
}

// The path is left out, so newestHash finds a hash record by the file's identity alone, whatever
// path the record carries.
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
      // The empty Fd marks a journal that is not there; recordAt tests for it and answers none.
      return JournalIndex(Fd(), path);
    }
    return std::unexpected(fd.error());
  }
  JournalIndex index(std::move(*fd), path);
  auto stats = readJournalLines(
      index.fd_, path, [&index](std::string_view line, off_t offset) { return index.note(line, offset); });
  if (!stats) {
    return std::unexpected(stats.error());
  }
  index.stats_ = *stats;
  // Must come after the whole pass and before the first look-up: note appends in journal order,
  // which is not key order.
  index.sortKeys();
  return index;
}

namespace {

// A file object of a record, as far as the index reads it.
struct skimmedFile {
  std::string_view path;
  // Optional, so that a size or time of 0 can be told from a member the line does not have.
  std::optional<std::int64_t> dev, ino, size, mtime, ctime;

  // None unless it has every member of one.
  std::optional<recordedIdentity> identity() const {
    if (!dev || !ino || !size || !mtime || !ctime) {
      return std::nullopt;
    }
    return recordedIdentity{.device = static_cast<dev_t>(*dev),
                            .inode = static_cast<ino_t>(*ino),
                            .size = static_cast<off_t>(*size),
                            .mtime = *mtime,
                            .ctime = *ctime};
  }
};

// Reads a file object into file; a path written with escapes or as base64
// is decoded into scratch, which file.path then points into.
void skimFile(jsonScanner& in, std::string& scratch, skimmedFile& file) {
  if (!in.enterObject()) {
    return;
  }
  for (std::string_view key; in.nextKey(key);) {
    if (key == "path") {
      file.path = in.bytes(scratch).value_or("");
    } else if (key == "dev") {
      file.dev = in.integer();
    } else if (key == "ino") {
      file.ino = in.integer();
    } else if (key == "size") {
      file.size = in.integer();
    } else if (key == "mtime") {
      file.mtime = in.integer();
    } else if (key == "ctime") {
      file.ctime = in.integer();
    } else {
      in.skip();
    }
  }
}

// The source keys of a plan's members.
void skimPlanMembers(jsonScanner& in, std::vector<std::uint64_t>& keys) {
  if (!in.enterArray()) {
    return;
  }
  // One scratch serves all members, because a member's key is computed from its path before the
  // next item can overwrite it.
  std::string scratch;
  while (in.nextItem()) {
    skimmedFile src;
    if (!in.enterObject()) {
      return;
    }
    for (std::string_view key; in.nextKey(key);) {
      if (key == "src") {
        skimFile(in, scratch, src);
      } else {
        in.skip();
      }
    }
    // A member without a full identity adds no key, so planOf cannot find the plan through it.
    if (const auto identity = src.identity()) {
      keys.push_back(sourceKey(src.path, identity->size, identity->mtime));
    }
  }
}

}  // namespace

lineKeys keysOfLine(std::string_view line) {
  lineKeys keys;
  jsonScanner in(line);
  // src.path and dst.path may point into their scratch strings until the keys are made below, so
  // the two must not share one.
  std::string kindScratch, actionScratch, srcScratch, dstScratch;
  std::string_view kind, action;
  skimmedFile src, dst;
  std::vector<std::uint64_t> planned;
  if (!in.enterObject()) {
    return keys;
  }
  // Members may come in any order, so the loop only collects them; what they mean is decided after
  // it, once the kind is known.
  for (std::string_view key; in.nextKey(key);) {
    if (key == "record") {
      kind = in.string(kindScratch).value_or("");
    } else if (key == "action") {
      action = in.string(actionScratch).value_or("");
    } else if (key == "src") {
      skimFile(in, srcScratch, src);
    } else if (key == "dst") {
      skimFile(in, dstScratch, dst);
    } else if (key == "members") {
      skimPlanMembers(in, planned);
    } else {
      in.skip();
    }
  }
  // Nothing has been put into keys yet, so a line that fails here yields no key and does not count
  // as a record.
  if (!in.atEnd()) {
    return keys;
  }
  if (kind == "file") {
    const bool placed = action == "copy" || action == "move" || action == "exists";
    // A "failed" file record counts as a record but gets no keys, so no look-up by source or size
    // leads to it.
    keys.isRecord = placed || action == "failed";
    const auto srcIdentity = src.identity();
    const auto dstIdentity = dst.identity();
    // source and size are set together or not at all. The size is the destination's, because
    // archivedFilesOfSize searches for files in the archive.
    if (placed && srcIdentity && dstIdentity) {
      keys.source = sourceKey(src.path, srcIdentity->size, srcIdentity->mtime);
      keys.size = static_cast<std::uint64_t>(dstIdentity->size);
    }
  } else if (kind == "hash") {
    keys.isRecord = true;
    if (const auto identity = dst.identity()) {
      keys.identity = identityKey(*identity);
    }
  } else if (kind == "plan") {
    keys.isRecord = true;
    keys.planned = std::move(planned);
  } else {
    keys.isRecord = kind == "run" || kind == "end" || kind == "dir" || kind == "undo";
  }
  return keys;
}

bool JournalIndex::note(std::string_view line, off_t offset) {
  const lineKeys keys = keysOfLine(line);
  if (keys.source && keys.size) {
    bySource_.push_back({*keys.source, offset});
    bySize_.push_back({*keys.size, offset});
  }
  if (keys.identity) {
    hashes_.push_back({*keys.identity, offset});
  }
  // A plan with three fully identified members adds three entries, all with the same offset.
  for (std::uint64_t k : keys.planned) {
    plans_.push_back({k, offset});
  }
  return keys.isRecord;
}

// Entries compare by key, then by offset, so equal keys run from oldest to newest. (7,300),
// (5,100), (7,200) become (5,100), (7,200), (7,300), and offsetsOf for key 7 then gives 300 before
// 200.
void JournalIndex::sortKeys() {
  for (auto* keys : {&bySource_, &bySize_, &hashes_, &plans_}) {
    std::sort(keys->begin(), keys->end());
    keys->shrink_to_fit();
  }
}

// None is not a failure here: recordAt then reads the line on its own. Only a failed read is
// returned as an error.
Result<std::optional<std::string>> JournalIndex::lineAt(off_t offset) const {
  // As much as some hundred records take.
  constexpr std::size_t kBlock = std::size_t{64} << 10;
  // Held through the read as well, since start and bytes describe the block only together.
  const std::lock_guard lock(block_->mutex);
  std::string& bytes = block_->bytes;
  // Returns a copy, because another thread may refill the block once the lock is released. A line
  // whose newline lies past the end of the block counts as not found.
  const auto within = [&]() -> std::optional<std::string> {
    if (offset < block_->start || offset >= block_->start + static_cast<off_t>(bytes.size())) {
      return std::nullopt;
    }
    const auto from = static_cast<std::size_t>(offset - block_->start);
    const std::size_t end = bytes.find('\n', from);
    if (end == std::string::npos) {
      return std::nullopt;
    }
    return bytes.substr(from, end - from);
  };
  if (auto line = within()) {
    return line;
  }
  // Look-ups in the journal's order run off the end of the block: the line
  // asked for begins in its last page or just past it. One that jumps
  // elsewhere (a hash record, the files of a size, a source walked in
  // another order) is read on its own and leaves the block as it is.
  constexpr off_t kPage = 4096;
  const off_t end = block_->start + static_cast<off_t>(bytes.size());
  // With a block of 65536 bytes from offset 0, offsets 61440 to 69631 move the block, and others
  // leave it alone. An empty block is filled from wherever the first look-up points.
  if (!bytes.empty() && (offset < end - kPage || offset >= end + kPage)) {
    return std::optional<std::string>();
  }
  bytes.resize(kBlock);
  auto n = readSomeAt(fd_, path_, bytes.data(), bytes.size(), offset);
  if (!n) {
    // An empty block contains no offset, so after a failed read nothing is served from the
    // half-used buffer and the next look-up reads afresh.
    bytes.clear();
    return std::unexpected(n.error());
  }
  bytes.resize(*n);
  // The block now begins exactly at the line asked for, so the second try fails only when no
  // newline follows within the bytes read.
  block_->start = offset;
  return within();
}

Result<std::optional<journalRecord>> JournalIndex::recordAt(off_t offset) const {
  if (!fd_) {
    return std::optional<journalRecord>();
  }
  auto line = lineAt(offset);
  if (!line) {
    return std::unexpected(line.error());
  }
  if (const std::optional<std::string>& whole = *line; whole.has_value()) {
    return decode(*whole);
  }
  // Elsewhere than the block, longer than a block, or none whole at offset.
  return readRecordAt(fd_, path_, offset);
}

namespace {

// The offsets with this key, newest (largest offset) first.
template <class Keys>
auto offsetsOf(const Keys& keys, std::uint64_t key) {
  // Holds iterators into the list, so it is valid only while the list stays unchanged, as it does
  // once load has sorted it.
  struct range {
    typename Keys::const_reverse_iterator from, to;
    auto begin() const { return from; }
    auto end() const { return to; }
  };
  auto lower = std::lower_bound(keys.begin(), keys.end(), key,
                                [](const auto& k, std::uint64_t v) { return k.key < v; });
  auto upper = std::upper_bound(keys.begin(), keys.end(), key,
                                [](std::uint64_t v, const auto& k) { return v < k.key; });
  // A reverse iterator yields the element before its base: starting from upper gives the last
  // entry of the key, and lower ends the range. A key that is absent makes both equal, and the
  // range empty.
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
    // Two identities may share a key, so a record of another one is passed over and the next older
    // is tried.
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
  // A file system that cannot be asked counts as the coarsest, which leads to more content checks,
  // not fewer.
  if (::statfs(path.c_str(), &fs) != 0) {
    return kTimestampGranularityNs;
  }
  const auto type = static_cast<unsigned long>(fs.f_type);
  return std::find(std::begin(kFineGrained), std::end(kFineGrained), type) != std::end(kFineGrained)
             ? kCoarseClockNs
             : kTimestampGranularityNs;
}

std::int64_t timestampGranularityOf(const std::string& path, dev_t device) {
  static std::mutex mutex;
  static std::vector<std::pair<dev_t, std::int64_t>> known;
  {
    // The lock is released before statfs, so a slow mount does not hold up answers for known
    // devices. Two threads may then both add the same device; the search stops at the first entry.
    const std::lock_guard lock(mutex);
    for (const auto& [dev, granularity] : known) {
      if (dev == device) {
        return granularity;
      }
    }
  }
  const std::int64_t granularity = timestampGranularityOf(path);
  const std::lock_guard lock(mutex);
  known.emplace_back(device, granularity);
  return granularity;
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
  // A failed lstat, whatever its reason, means the copy is not there to be relied on and gives
  // none; errors are kept for reading the journal.
  if (!now || !file.dst.identity->matches(FileIdentity::of(*now))) {
    return std::optional<archivedCopy>();
  }
  archivedCopy copy{.path = file.dst.path,
                    .identity = *file.dst.identity,
                    .sha256 = file.sha256,
                    .needsContentCheck = false,
                    .offset = offset};
  // The moment up to which the journal vouches for the content; a later hash record moves it
  // forward and also supplies the digest.
  std::int64_t trustedSince = file.recorded;
  auto hash = newestHash(copy.identity);
  if (!hash) {
    return std::unexpected(hash.error());
  }
  if (const std::optional<hashRecord>& newest = *hash; newest) {
    copy.sha256 = newest->sha256;
    trustedSince = std::max(trustedSince, newest->recorded);
  }
  // Only a record made within the coarsest granularity of the change asks
  // the file system what it keeps.
  const std::int64_t sinceChange = trustedSince - lastChange(copy.identity);
  // For a change at 10.000 s, a record at 10.005 s asks for a check even on ext4 (5 ms is under 10
  // ms), one at 10.500 s only where times are coarse, and one at 13 s nowhere. A change later than
  // the record gives a negative difference and is checked too.
  copy.needsContentCheck = sinceChange < kTimestampGranularityNs &&
                           sinceChange < timestampGranularityOf(copy.path, copy.identity.device);
  return copy;
}

// If a source was recorded at A and later at B, and B is now gone, the answer is none even though
// A may still be there.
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
  // Reruns add "exists" records for files already placed, so one file can turn up at many offsets.
  // Device and inode also make two hard links one file, kept under its newest record.
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const keyed& k : offsetsOf(bySize_, static_cast<std::uint64_t>(size))) {
    auto copy = stillArchived(k.offset);
    if (!copy) {
      return std::unexpected(copy.error());
    }
    // The order of the test matters: only a copy that passed the check is entered in seen, so an
    // outdated record does not hide a valid one for the same inode.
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
    // The plan is filed under every identified member, so the source may be any of them. When none
    // matches, the key was shared by chance and the search goes on to older plans.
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
  // Stands as the answer when no earlier record belongs to the same placement.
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
    // With records at 100 (to A), 300, 500 and 700 (all to the same file B) and copy at 700, first
    // goes to 500, then 300, and the loop stops at 100. The identity is compared too, so another
    // file once placed at the same path also ends the run.
    if (file->dst.path != copy.path || file->dst.identity != copy.identity) {
      break;  // an older placement of this source
    }
    first = k.offset;
  }
  return first;
}

}  // namespace zarn
