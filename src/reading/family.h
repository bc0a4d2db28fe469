#pragma once

// Families (ZARN_COMPANIONS=1): a primary media file and the files of its
// directory that travel with it: sidecars such as "IMG_1.xmp" or
// "IMG_1.CR2.xmp", other media of the same stem that belong to the same
// moment (a Live Photo's video, the JPEG beside a RAW), and the files made
// from it (an iPhone's edit "IMG_E0001.HEIC").
//
// Grouping works in two steps. By names alone, the walker gathers a
// directory's names that could form a family (sameStemGroup, in
// family_names.h), holding nothing beyond one stem's names. Once their
// contents are read, the group is split into families (formFamilies) and
// what pairs with nothing is left to be filed alone, as without families.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_info.h"
#include "core/time_point.h"
#include "reading/extra_file_info.h"
#include "reading/family_names.h"
#include "util/error.h"

namespace zarn {

// What deciding a group's families needs to know of one of its names.
struct memberFacts {
  std::string name;
  bool filed = false;       // a media file that is filed in this run
  std::string mimeType;     // "image/…" for a still, "video/…" for a video
  std::string livePhotoId;  // a Live Photo's pairing id (mediaFacts::livePhotoId); empty when none
  TimePoint date;           // its capture date: its tags, else its modification time
};

// A primary and its companions, as indexes into the group, the companions in byte order.
struct family {
  std::size_t primary = 0;
  std::vector<std::size_t> companions;
  // The primary's date as the family gives it, when the primary's own tags give none.
  std::optional<TimePoint> date{};
};

// Splits a group (its names in byte order, all of the family stem `stem`)
// into families. Primaries are chosen among filed media of the stem that are
// not named as sidecars: the first still in byte order, else the first
// video. A still takes in each other media file of the stem that pairs with
// it (a video of the same moment, a still whose date agrees to the second);
// what is left forms further families the same way. Names written for one
// media file ("X.CR2.xmp", "X_01.CR2.xmp", a Takeout JSON) go to that file's
// family, the stem's sidecars ("X.xmp") to the first family. The names of an
// iPhone's edit and adjustments ("IMG_E0001.*", "IMG_O0001.*") go to the
// first family of their original's stem; without one, and for an edited
// copy ("X-edited.jpg"), they form families of their own stem the same way.
// Only families with at least one companion are returned.
std::vector<family> formFamilies(std::string_view stem, std::span<const memberFacts> members);

// Whether a video belongs to a still of the same stem as a Live Photo: both
// carry one Live Photo id or, when either has none, their dates lie
// within 2 seconds as written, or once the video's date is read as UTC and
// the still's in the local zone.
bool isLivePhotoPair(const memberFacts& still, const memberFacts& video);

// One name of a group and what reading it found.
struct groupMember {
  sourceFile file;
  extraFileInfo extra;
};

// A group as read: its names in byte order (the first is the one the walker
// handed on) and the families among them.
struct familyGroup {
  std::vector<groupMember> members;
  std::vector<family> families;

  // The family whose primary or companion the member is; nullptr when it is alone.
  const family* familyOf(std::size_t member) const;
};

// Reads every name of the group handed on at `head` (readExtraFileInfo) and
// forms its families. A family whose primary has no usable date tag gets the
// date of its first XMP sidecar with one (its tags read by the same reader,
// same tag order, sidecarDateFromTags), else of its first Takeout JSON's
// photoTakenTime.timestamp (shown in the local zone); an edited copy
// "X-edited.jpg" also of the Takeout JSON of "X.jpg", and it is then a family
// of its own even without companions. Fails with the first failure of a
// member's read.
Result<std::shared_ptr<familyGroup>> readFamilyGroup(const sourceFile& head, const contentReaders& readers);

}  // namespace zarn
