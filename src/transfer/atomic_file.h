#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "transfer/file_system_calls.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/shared_dir_sync.h"

namespace zarn {

// Gives finished files their names without ever replacing anything, by the
// first way the destination's file system takes (see AtomicFile). A refusal
// shows a way the file system lacks; it is learnt at the first one and kept
// per device (st_dev) for the run, so later files there try no refused call.
// It also makes the directories files go into. One per run, shared by every
// copy, move and directory made; safe to use from several threads at once,
// which change names one at a time (NameChangesOneAtATime) and share
// directory flushes (SharedDirSync).
class NamingLadder {
 public:
  explicit NamingLadder(const FileSystemCalls& calls)
      : calls_(calls), dirSync_([this](const std::string& dir) { return flushDirectory(dir); }) {}
  NamingLadder(const NamingLadder&) = delete;
  NamingLadder& operator=(const NamingLadder&) = delete;

  const FileSystemCalls& calls() const { return calls_; }

  // Renames src to dst without replacing anything at dst: renameat2 with
  // RENAME_NOREPLACE, or where the file system lacks the flag, a rename over
  // a name claimed at dst with an exclusive create. Fails as "rename SRC DST:
  // reason" (a taken name: "file exists"; across file systems: EXDEV), or as
  // the claim's own "open DST: reason" or "stat DST: reason".
  Error renameNoReplace(const std::string& src, const std::string& dst);

  // The first time in the run that a file is written into dir (or moved
  // there, or found there already), removes the hidden temporary files (".zarn-PID-N.tmp") that runs
  // no longer running left there: each one this process can lock, since every
  // run holds a lock on its temporary file while it is open. Says nothing and
  // fails nothing: what cannot be read, opened or locked is left alone.
  void sweepBeforeFirstWrite(const std::string& dir);

  // Where a run was killed between claiming a name and renaming its file
  // over the claim (see renameNoReplace), path holds the empty placeholder,
  // which bears the claim's mark and which no live run locks: removes it and
  // says so. Anything else at path, or a placeholder a live run still holds,
  // stays, and the answer is false.
  bool takeBackAbandonedClaim(const std::string& path) const;
  // Whether takeBackAbandonedClaim(path) would remove what is there now; a
  // dry run's answer, which changes nothing.
  bool isAbandonedClaim(const std::string& path) const;

  // Makes the names in dir durable (the calls' syncDirectory), sharing one
  // flush among the names the run gave there at about the same time
  // (SharedDirSync): "sync DIR: reason".
  Error syncDirectory(const std::string& dir) { return dirSync_.syncAfterChange(dir); }

  // Creates path and every missing parent with the given mode (the umask
  // applies), each mkdir made one at a time with the run's other name changes,
  // and flushes the parent of each directory it creates right after
  // (syncDirectory). An existing directory is no failure; anything else in
  // the way fails as "mkdir P: not a directory", P being the first path,
  // walking up from path, whose look-up met something other than a directory
  // or a missing name. Else fails as "mkdir P: reason" or "sync PARENT: reason".
  Error makeDirAll(const std::string& path, mode_t mode);
  // makeDirAll, telling which directories it created, outermost first.
  Result<std::vector<std::string>> makeDirAllNoting(const std::string& path, mode_t mode);

 private:
  friend class AtomicFile;

  // The ways a file system was found to refuse, as bits.
  enum refusal : unsigned {
    kUnnamedFiles = 1U << 0,
    kLinkByDescriptor = 1U << 1,
    kNoReplaceRename = 1U << 2,
    kLinks = 1U << 3,
  };

  // What is known of the file system of one directory. Without a device (the
  // directory could not be looked up) nothing is learnt.
  struct knownWays {
    std::optional<dev_t> device;
    unsigned refused = 0;
    bool refuses(refusal way) const { return (refused & way) != 0; }
  };

  // How a file got its new name; after a link, the old name is still there.
  enum class namedBy { renaming, linking };

  // The step that could not name a file, and its failure: the call's own
  // error for a rename or a link (its errnum() is what counts), a whole
  // message ("open DST: …", "stat DST: …") for a claim.
  struct namingFailure {
    enum class step { rename, link, claim } at;
    Error error;
  };
  using namingResult = std::expected<namedBy, namingFailure>;

  // The modification time a claimed name's placeholder is given,
  // 1980-01-03 00:00 UTC: in the range of every FAT file system and no time
  // zarn gives a file it names.
  static constexpr time_t kClaimMark = 315705600;
  static bool bearsClaimMark(const struct stat& st);
  void markAsClaim(const Fd& placeholder, const std::string& path) const;
  // A marked placeholder, open and locked: no live run holds it.
  struct lockedClaim {
    Fd file;
    struct stat opened;
  };
  std::optional<lockedClaim> lockAbandonedClaim(const std::string& path) const;

  knownWays waysOf(const std::string& dir) const;
  // The flush behind syncDirectory. Where names may be claimed before a
  // rename (no no-replace rename), it waits for a claim and its rename to end
  // and holds the next back, so it never makes an empty claim durable.
  Error flushDirectory(const std::string& dir) const;
  void learn(knownWays& ways, refusal way);

  // The first way of: renameat2 with RENAME_NOREPLACE; link (only where
  // mayLink), leaving `from` to its caller; a rename over a name claimed at
  // `to` with an exclusive create.
  namingResult nameWithoutReplacing(const std::string& from, const std::string& to, knownWays& ways,
                                    bool mayLink);
  namingResult renameOverClaimedName(const std::string& from, const std::string& to);
  bool onAnotherDevice(const std::string& path, const knownWays& ways) const;
  bool isDirectory(const std::string& path) const;
  void removeIfAbandoned(const std::string& path) const;

  const NameChangesOneAtATime calls_;
  mutable std::mutex mutex_;
  std::unordered_map<dev_t, unsigned> refusedByDevice_;
  std::unordered_set<std::string> sweptDirs_;
  SharedDirSync dirSync_;
};

// A new file for a destination that gets its name only on commit(), whole
// and flushed, and never in place of anything. Its bytes go into an unnamed
// file (O_TMPFILE) in the destination's directory, or where the file system
// has none, under a hidden temporary name there (".zarn-PID-N.tmp", created
// with O_EXCL), which a termination signal, a failure or the destructor
// removes. A hidden temporary file is locked (flock) while it is open, so
// that no other run's sweep (NamingLadder::sweepBeforeFirstWrite) takes it
// for one a killed run left. Messages name the destination, never the
// temporary file.
class AtomicFile {
 public:
  // An empty file (0666 less the umask) for dst. Fails as "open DST: reason".
  static Result<AtomicFile> create(NamingLadder& ladder, const std::string& dst);

  AtomicFile(AtomicFile&&) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // A file not committed vanishes.
  ~AtomicFile();

  const Fd& fd() const { return fd_; }

  // Flushes the file's bytes to stable storage ("sync DST: …"), which
  // commit() then need not do again.
  Error flush();

  // Flushes the file, names it dst without replacing anything, then flushes
  // dst's directory. A taken name fails with the step that found it taken:
  // "link DST: file exists", "rename DST: file exists" (hidden temporary
  // name) or "open DST: file exists" (a claimed name, where the file system
  // has no hard links); a flush as "sync DST: …" or "sync DIR: …".
  Error commit();

 private:
  struct hiddenName;

  AtomicFile(NamingLadder& ladder, const std::string& dst);
  Error createHidden();
  bool lockAgainstSweepers(const Fd& fd, const std::string& path) const;
  Error nameUnnamed();
  Error nameHidden();

  NamingLadder* ladder_;
  std::string dst_;
  std::string dir_;
  NamingLadder::knownWays ways_;
  std::unique_ptr<hiddenName> hidden_;  // none for an unnamed file, and once named
  Fd fd_;
  bool flushed_ = false;
};

}  // namespace zarn
