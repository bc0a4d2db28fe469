#include "reading/family.h"

#include <algorithm>
#include <cstdint>

#include "media/creation_date.h"
#include "media/media_types.h"
#include "media/sidecar_dates.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/strings.h"

namespace zarn {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kLivePhotoWindow = 2 * kNanosPerSecond;
// A Takeout JSON is a few kilobytes; anything past this is not one.
constexpr std::size_t kMaxTakeoutJson = std::size_t{1} << 20;

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         asciiLower(text.substr(text.size() - suffix.size())) == asciiLower(suffix);
}

// The wall clock as written, in nanoseconds as if it were UTC.
__extension__ typedef __int128 int128;
int128 writtenNanos(const TimePoint& t) {
  return (static_cast<int128>(t.unixSeconds()) + t.offsetSeconds()) * kNanosPerSecond + t.nanoseconds();
}

// The instant at which the local zone shows the written wall clock of t.
int128 localInstantNanos(const TimePoint& t) {
  const std::int64_t wall = t.unixSeconds() + t.offsetSeconds();
  std::int64_t instant = wall - TimePoint::inLocalZone(wall, 0).offsetSeconds();
  instant = wall - TimePoint::inLocalZone(instant, 0).offsetSeconds();
  return static_cast<int128>(instant) * kNanosPerSecond + t.nanoseconds();
}

bool within(int128 a, int128 b, std::int64_t window) {
  return (a > b ? a - b : b - a) <= window;
}

bool isStillMember(const memberFacts& m) {
  return isStill(m.mimeType);
}

bool isVideoMember(const memberFacts& m) {
  return isVideo(m.mimeType);
}

bool sameSecondAsWritten(const TimePoint& a, const TimePoint& b) {
  return a.unixSeconds() + a.offsetSeconds() == b.unixSeconds() + b.offsetSeconds();
}

// Whether `other` joins the family of `primary`.
bool pairs(const memberFacts& primary, const memberFacts& other) {
  if (!isStillMember(primary)) {
    return false;
  }
  if (isVideoMember(other)) {
    return isLivePhotoPair(primary, other);
  }
  return isStillMember(other) && sameSecondAsWritten(primary.date, other.date);
}

// The first still among the candidates in byte order, else the first video,
// else the first of them.
std::size_t choosePrimary(std::span<const memberFacts> members, const std::vector<std::size_t>& candidates) {
  for (bool (*kind)(const memberFacts&) : {isStillMember, isVideoMember}) {
    for (std::size_t i : candidates) {
      if (kind(members[i])) {
        return i;
      }
    }
  }
  return candidates.front();
}

}  // namespace

bool isLivePhotoPair(const memberFacts& still, const memberFacts& video) {
  if (!still.livePhotoId.empty() && !video.livePhotoId.empty()) {
    return still.livePhotoId == video.livePhotoId;
  }
  const int128 videoWritten = writtenNanos(video.date);
  return within(writtenNanos(still.date), videoWritten, kLivePhotoWindow) ||
         within(localInstantNanos(still.date), videoWritten, kLivePhotoWindow);
}

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The families of a group as they form, before those without companions go.
struct forming {
  std::span<const memberFacts> members;
  std::vector<nameRelation> relations;  // of each member, among the group's names
  std::vector<family> families;
  std::vector<std::size_t> familyOf;  // each member's index in families, or kNone

  void join(std::size_t family, std::size_t member) {
    families[family].companions.push_back(member);
    familyOf[member] = family;
  }
};

// Forms the families of the members under `stem` (their relation's stem):
// primaries and the media that pair with them, then the names written for
// one of them, then the stem's sidecars (to the first family). Returns the
// index of the stem's first family; kNone when it has none.
std::size_t formStemFamilies(forming& group, std::string_view stem) {
  const std::span<const memberFacts> members = group.members;
  std::vector<std::size_t> under;
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (group.relations[i].stem != stem) {
      continue;
    }
    under.push_back(i);
    if (!group.relations[i].primary && members[i].filed && !isStemSidecar(members[i].name, stem)) {
      candidates.push_back(i);
    }
  }
  const std::size_t first = candidates.empty() ? kNone : group.families.size();
  while (!candidates.empty()) {
    const std::size_t index = group.families.size();
    group.families.push_back(family{choosePrimary(members, candidates), {}, std::nullopt});
    const std::size_t primary = group.families.back().primary;
    group.familyOf[primary] = index;
    std::vector<std::size_t> left;
    for (std::size_t i : candidates) {
      if (i == primary) {
        continue;
      }
      if (pairs(members[primary], members[i])) {
        group.join(index, i);
      } else {
        left.push_back(i);
      }
    }
    candidates = std::move(left);
  }
  if (first == kNone) {
    return kNone;
  }
  for (std::size_t i : under) {
    if (group.familyOf[i] != kNone) {
      continue;
    }
    if (const std::optional<std::size_t> primary = group.relations[i].primary) {
      if (group.familyOf[*primary] != kNone) {
        group.join(group.familyOf[*primary], i);
      }
    } else if (isStemSidecar(members[i].name, stem)) {
      group.join(first, i);
    }
  }
  return first;
}

}  // namespace

std::vector<family> formFamilies(std::string_view stem, std::span<const memberFacts> members) {
  std::vector<std::string> names;
  names.reserve(members.size());
  for (const memberFacts& m : members) {
    names.push_back(m.name);
  }
  forming group{members, {}, {}, std::vector<std::size_t>(members.size(), kNone)};
  for (const std::string& name : names) {
    group.relations.push_back(relationOf(name, names));
  }
  const std::size_t first = formStemFamilies(group, stem);
  for (const std::string& derived : stemsDerivedFrom(stem)) {
    const std::optional<derivedStem> from = derivedFrom(derived);
    if (first == kNone || !from || !from->joinsOriginal) {
      formStemFamilies(group, derived);
      continue;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (group.relations[i].stem == derived && group.familyOf[i] == kNone) {
        group.join(first, i);
      }
    }
  }
  std::vector<family> withCompanions;
  for (family& f : group.families) {
    if (!f.companions.empty()) {
      std::sort(f.companions.begin(), f.companions.end());
      withCompanions.push_back(std::move(f));
    }
  }
  return withCompanions;
}

const family* familyGroup::familyOf(std::size_t member) const {
  for (const family& f : families) {
    if (f.primary == member ||
        std::find(f.companions.begin(), f.companions.end(), member) != f.companions.end()) {
      return &f;
    }
  }
  return nullptr;
}

namespace {

// The whole text of a small file read from its open descriptor; nullopt when
// it cannot be read or is too large to be a Takeout JSON.
std::optional<std::string> smallFileText(const groupMember& m) {
  if (m.file.info.platform.st_size < 0 ||
      static_cast<std::size_t>(m.file.info.platform.st_size) > kMaxTakeoutJson) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(m.file.info.platform.st_size), '\0');
  auto n = readSomeAt(m.extra.source, m.file.path, text.data(), text.size(), 0);
  if (!n) {
    return std::nullopt;
  }
  text.resize(*n);
  return text;
}

// For an edited copy "X-edited.jpg", the group's Takeout JSONs of "X.jpg";
// none for any other name.
std::vector<std::size_t> jsonsOfOriginal(const familyGroup& group, std::size_t edited) {
  const std::string& name = group.members[edited].file.info.name;
  const std::optional<derivedStem> from = derivedFrom(stemOf(name));
  std::vector<std::size_t> jsons;
  if (!from || from->joinsOriginal) {
    return jsons;
  }
  const std::string original = strCat(from->original, extensionOf(name));
  for (std::size_t i = 0; i < group.members.size(); ++i) {
    if (isTakeoutJsonOf(original, group.members[i].file.info.name)) {
      jsons.push_back(i);
    }
  }
  return jsons;
}

// The date a family's sidecars give its primary: the first XMP sidecar's date
// tags, then the first Takeout JSON's timestamp (an edited copy's original's
// last). Only a failure to run exiftool at all is an error; whatever else a
// sidecar holds just gives no date.
Result<std::optional<TimePoint>> dateFromSidecars(const familyGroup& group, const family& f,
                                                  const contentReaders& readers) {
  for (std::size_t i : f.companions) {
    const groupMember& m = group.members[i];
    if (!endsWithIgnoringCase(m.file.info.name, ".xmp")) {
      continue;
    }
    if (m.extra.facts.sidecarDate) {
      return m.extra.facts.sidecarDate;
    }
    auto facts = readers.metadata.read(m.file.path);
    if (!facts) {
      if (isReaderFailure(facts.error())) {
        return std::unexpected(facts.error());
      }
      continue;
    }
    if (facts->sidecarDate) {
      return facts->sidecarDate;
    }
  }
  std::vector<std::size_t> jsons = f.companions;
  std::erase_if(
      jsons, [&](std::size_t i) { return !endsWithIgnoringCase(group.members[i].file.info.name, ".json"); });
  const std::vector<std::size_t> original = jsonsOfOriginal(group, f.primary);
  jsons.insert(jsons.end(), original.begin(), original.end());
  for (std::size_t i : jsons) {
    const groupMember& m = group.members[i];
    if (auto text = smallFileText(m)) {
      if (auto seconds = takeoutTimestamp(*text)) {
        return std::optional<TimePoint>(TimePoint::inLocalZone(*seconds, 0));
      }
    }
  }
  return std::optional<TimePoint>();
}

memberFacts factsOf(const groupMember& m) {
  return memberFacts{m.file.info.name, m.extra.filed, m.extra.facts.mimeType, m.extra.facts.livePhotoId,
                     getCreationDate(m.extra.facts.taggedDate, m.file.info)};
}

// The family stem the group's names share: the shortest of theirs, since a
// sidecar whose primary is not among them may look like a longer one.
std::string groupStem(const std::vector<groupMember>& members) {
  std::vector<std::string> names;
  names.reserve(members.size());
  for (const groupMember& m : members) {
    names.push_back(m.file.info.name);
  }
  std::string shortest = familyStemOf(names.front(), names);
  for (const std::string& name : names) {
    std::string stem = familyStemOf(name, names);
    if (stem.size() < shortest.size()) {
      shortest = std::move(stem);
    }
  }
  return shortest;
}

}  // namespace

Result<std::shared_ptr<familyGroup>> readFamilyGroup(const sourceFile& head, const contentReaders& readers) {
  auto group = std::make_shared<familyGroup>();
  group->members.reserve(head.sameStem.size() + 1);
  auto readMember = [&](const sourceFile& file) -> Error {
    auto extra = readExtraFileInfo(file, readers);
    if (!extra) {
      return extra.error();
    }
    group->members.push_back(groupMember{file, std::move(*extra)});
    return {};
  };
  if (Error err = readMember(sourceFile{head.info, head.path, {}, false, head.selected})) {
    return std::unexpected(err);
  }
  for (const sourceFile& other : head.sameStem) {
    if (Error err = readMember(other)) {
      return std::unexpected(err);
    }
  }

  std::vector<memberFacts> facts;
  facts.reserve(group->members.size());
  for (const groupMember& m : group->members) {
    facts.push_back(factsOf(m));
  }
  group->families = formFamilies(groupStem(group->members), facts);
  for (family& f : group->families) {
    if (group->members[f.primary].extra.facts.taggedDate) {
      continue;
    }
    auto date = dateFromSidecars(*group, f, readers);
    if (!date) {
      return std::unexpected(date.error());
    }
    f.date = *date;
  }
  // An edited copy that its original's Takeout JSON dates is a family of its
  // own, so that the date goes with it.
  for (std::size_t i = 0; i < group->members.size(); ++i) {
    const groupMember& m = group->members[i];
    if (!m.extra.filed || m.extra.facts.taggedDate || group->familyOf(i) != nullptr ||
        jsonsOfOriginal(*group, i).empty()) {
      continue;
    }
    family alone{i, {}, std::nullopt};
    auto date = dateFromSidecars(*group, alone, readers);
    if (!date) {
      return std::unexpected(date.error());
    }
    if (*date) {
      alone.date = *date;
      group->families.push_back(std::move(alone));
    }
  }
  return group;
}

}  // namespace zarn
