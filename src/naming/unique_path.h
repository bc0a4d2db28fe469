#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fd.h"

namespace zarn {

enum class placementStatus {
  free = 0,       // nothing at path: the file goes there
  identical = 1,  // a file with the same content already stands at path
  overLimit = 2,  // _001 to _100 all taken by different content: skip the file
};

struct placement {
  std::string path;
  placementStatus status;
  // The source's SHA-256 where placement had to compute it (a name was
  // taken), for whoever needs it next; none where nothing was read.
  std::optional<std::string> sourceSha256{};
};

// Frees a name held by an empty file that is no file of anyone's: the
// placeholder a run killed while naming a file left behind. True once the
// name is free; false leaves whatever is there as it is.
using takeBackName = std::function<bool(const std::string& path)>;

// Where src may go without overwriting a different file. Nothing at dest (stat
// fails with ENOENT; a dangling link counts): dest, free, and nothing is read.
// Otherwise src is compared by checksum with dest, then with base_001.ext to
// base_100.ext: the first missing name is free, identical content is reported,
// unreadable candidates count as taken; all taken: dest, overLimit. An empty
// file at a candidate is first offered to takeBack, and counts as missing
// once taken back. Failures
// wrap their cause: "stat failed on dest DEST: " or "failed to checksum PATH: "
// (src or dest), then the cause's text.
// The source is read from srcFd (from offset 0, the descriptor's position left
// alone), never by its path src, which names it in messages.
Result<placement> getUniquePath(const Fd& srcFd, const std::string& src, const std::string& dest,
                                const takeBackName& takeBack);

// Whether getUniquePath(…, dest) may look at name: dest itself, or one of its
// numbered names base_001.ext to base_100.ext, in any case and any Unicode
// normal form.
bool mayExamine(std::string_view dest, std::string_view name);

// Whether a family's placement at base may look at name for the member of
// `suffix`: base + suffix, or base_001 + suffix to base_100 + suffix, in any
// case and any Unicode normal form (getFamilyPaths).
bool mayExamine(std::string_view base, std::string_view suffix, std::string_view name);

// One member of a family to be placed together: its open source, the path
// that names it, and its name at every index: base, then the index (none, or
// _001 to _100), then suffix. Most members share the family's base and differ
// in suffix (the primary's extension, or a companion's suffix such as ".xmp").
struct familyMember {
  const Fd& fd;
  const std::string& src;
  std::string base;
  std::string suffix;
};

// Where a family goes, one placement per member in the given order: the
// first index (none, then _001 to _100 between each member's base and
// suffix) at which every member's name is free or already holds its
// identical content, each marked free or identical; when there is none,
// every member overLimit at its unnumbered name. Reads and fails as
// getUniquePath does: the names without a number must be examinable, a
// numbered name that is not counts as taken. getUniquePath is its one-member
// case.
Result<std::vector<placement>> getFamilyPaths(std::span<const familyMember> members,
                                              const takeBackName& takeBack);

// The family placed at the given names, one per member in order, each free
// or holding its identical content (marked so); none when any is taken or
// cannot be examined. Reads as getFamilyPaths does.
Result<std::optional<std::vector<placement>>> getPlacementsAt(std::span<const familyMember> members,
                                                              std::span<const std::string> names,
                                                              const takeBackName& takeBack);

// The SHA-256 of an open file's whole content, read from offset 0, as 64
// lower-case hex digits; path names it in errors, which are the file system's,
// unchanged.
Result<std::string> calculateChecksum(const Fd& fd, const std::string& path);

}  // namespace zarn
