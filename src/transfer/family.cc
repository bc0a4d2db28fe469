#include "transfer/family.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "media/capture_date.h"
#include "media/media_types.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/strings.h"

namespace zarn {

namespace {

// After the stem: a sidecar of the family whatever the primary's extension.
constexpr std::array<std::string_view, 6> kStemSidecarSuffixes = {".xmp",  ".aae", ".thm",
                                                                  ".json", ".pp3", ".dop"};
// After the primary's whole name; the longer ".json" form first.
constexpr std::array<std::string_view, 5> kNameSidecarSuffixes = {".supplemental-metadata.json", ".xmp",
                                                                  ".json", ".pp3", ".dop"};

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kLivePhotoWindow = 2 * kNanosPerSecond;
// A Takeout JSON is a few kilobytes; anything past this is not one.
constexpr std::size_t kMaxTakeoutJson = std::size_t{1} << 20;

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && equalsIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

bool contains(std::span<const std::string> sortedNames, std::string_view name) {
  return std::binary_search(sortedNames.begin(), sortedNames.end(), name, std::less<>());
}

// Whether `name` is `written` with its extension in any letter case: the
// ".EXT" of a sidecar named after its primary may differ in case from the
// primary's own.
bool sameNameAnyExtensionCase(std::string_view name, std::string_view written) {
  const std::string_view stem = stemOf(written);
  return name.size() == written.size() && name.starts_with(stem) &&
         equalsIgnoringCase(name.substr(stem.size()), written.substr(stem.size()));
}

// The primary, when `name` is a primary's name followed by a sidecar suffix
// (".xmp", ".EXT.json" …): the name that findName(WRITTEN) finds for the name
// as the sidecar writes it; "" otherwise.
std::string_view namedPrimaryOf(std::string_view name, const auto& findName) {
  for (std::string_view suffix : kNameSidecarSuffixes) {
    if (name.size() > suffix.size() && endsWithIgnoringCase(name, suffix)) {
      std::string_view primary = findName(name.substr(0, name.size() - suffix.size()));
      if (!primary.empty()) {
        return primary;
      }
    }
  }
  return {};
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

std::string_view stemOf(std::string_view name) {
  return name.substr(0, name.size() - extensionOf(name).size());
}

std::string_view familyStemOf(std::string_view name, std::span<const std::string> sortedNames) {
  std::string_view primary = namedPrimaryOf(name, [&](std::string_view written) -> std::string_view {
    if (contains(sortedNames, written)) {
      return written;
    }
    // Names that differ only in their extension's case begin with the same "STEM.".
    const std::string prefix = strCat(stemOf(written), ".");
    for (auto it = std::lower_bound(sortedNames.begin(), sortedNames.end(), prefix);
         it != sortedNames.end() && it->starts_with(prefix); ++it) {
      if (sameNameAnyExtensionCase(*it, written)) {
        return *it;
      }
    }
    return {};
  });
  return stemOf(primary.empty() ? name : primary);
}

std::vector<std::size_t> sameStemGroup(std::span<const std::string> sortedNames, std::size_t index) {
  const std::string stem(familyStemOf(sortedNames[index], sortedNames));
  std::vector<std::size_t> group;
  // The stem itself sorts first, then every name that begins with "STEM.".
  auto it = std::lower_bound(sortedNames.begin(), sortedNames.end(), stem);
  if (it != sortedNames.end() && *it == stem && familyStemOf(*it, sortedNames) == stem) {
    group.push_back(static_cast<std::size_t>(it - sortedNames.begin()));
  }
  const std::string prefix = stem + ".";
  for (it = std::lower_bound(it, sortedNames.end(), prefix);
       it != sortedNames.end() && it->starts_with(prefix); ++it) {
    if (familyStemOf(*it, sortedNames) == stem) {
      group.push_back(static_cast<std::size_t>(it - sortedNames.begin()));
    }
  }
  return group;
}

bool isLivePhotoPair(const memberFacts& still, const memberFacts& video) {
  if (!still.livePhotoId.empty() && !video.livePhotoId.empty()) {
    return still.livePhotoId == video.livePhotoId;
  }
  const int128 videoWritten = writtenNanos(video.date);
  return within(writtenNanos(still.date), videoWritten, kLivePhotoWindow) ||
         within(localInstantNanos(still.date), videoWritten, kLivePhotoWindow);
}

std::vector<family> formFamilies(std::string_view stem, std::span<const memberFacts> members) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // For a sidecar named after another member ("X.CR2.xmp"), that member.
  std::vector<std::size_t> namedAfter(members.size(), kNone);
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string_view name = members[i].name;
    auto named = [&](std::string_view written) {
      return std::find_if(members.begin(), members.end(), [&](const memberFacts& m) {
        return m.name == written || sameNameAnyExtensionCase(m.name, written);
      });
    };
    std::string_view primary = namedPrimaryOf(name, [&](std::string_view written) -> std::string_view {
      auto found = named(written);
      return found == members.end() ? std::string_view() : std::string_view(found->name);
    });
    if (!primary.empty()) {
      namedAfter[i] = static_cast<std::size_t>(named(primary) - members.begin());
      continue;
    }
    const std::string_view suffix = name.substr(std::min(stem.size(), name.size()));
    const bool sidecarByStem =
        std::any_of(kStemSidecarSuffixes.begin(), kStemSidecarSuffixes.end(),
                    [&](std::string_view known) { return equalsIgnoringCase(suffix, known); });
    if (members[i].filed && !sidecarByStem && stemOf(name) == stem) {
      candidates.push_back(i);
    }
  }

  std::vector<family> families;
  std::vector<std::size_t> familyOf(members.size(), kNone);
  while (!candidates.empty()) {
    family next;
    next.primary = choosePrimary(members, candidates);
    familyOf[next.primary] = families.size();
    std::vector<std::size_t> left;
    for (std::size_t i : candidates) {
      if (i == next.primary) {
        continue;
      }
      if (pairs(members[next.primary], members[i])) {
        next.companions.push_back(i);
        familyOf[i] = families.size();
      } else {
        left.push_back(i);
      }
    }
    families.push_back(std::move(next));
    candidates = std::move(left);
  }
  if (families.empty()) {
    return families;
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (familyOf[i] != kNone) {
      continue;
    }
    if (namedAfter[i] != kNone) {
      if (familyOf[namedAfter[i]] != kNone) {
        families[familyOf[namedAfter[i]]].companions.push_back(i);
      }
      continue;
    }
    const std::string_view name = members[i].name;
    const std::string_view suffix = name.substr(std::min(stem.size(), name.size()));
    if (std::any_of(kStemSidecarSuffixes.begin(), kStemSidecarSuffixes.end(),
                    [&](std::string_view known) { return equalsIgnoringCase(suffix, known); })) {
      families.front().companions.push_back(i);
    }
  }
  std::vector<family> withCompanions;
  for (family& f : families) {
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

std::optional<std::int64_t> takeoutTimestamp(std::string_view jsonText) {
  const nlohmann::json doc = nlohmann::json::parse(jsonText, nullptr, false);
  if (!doc.is_object()) {
    return std::nullopt;
  }
  auto taken = doc.find("photoTakenTime");
  if (taken == doc.end() || !taken->is_object()) {
    return std::nullopt;
  }
  auto stamp = taken->find("timestamp");
  if (stamp == taken->end()) {
    return std::nullopt;
  }
  if (stamp->is_number_integer()) {
    return stamp->get<std::int64_t>();
  }
  if (!stamp->is_string()) {
    return std::nullopt;
  }
  const auto& text = stamp->get_ref<const std::string&>();
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return seconds;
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

// The date a family's sidecars give its primary: the first XMP sidecar's date
// tags, then the first Takeout JSON's timestamp. Only a failure to run
// exiftool at all is an error; whatever else a sidecar holds just gives no date.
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
  for (std::size_t i : f.companions) {
    const groupMember& m = group.members[i];
    if (!endsWithIgnoringCase(m.file.info.name, ".json")) {
      continue;
    }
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
  std::string_view shortest = names.front();
  for (const std::string& name : names) {
    std::string_view stem = familyStemOf(name, names);
    if (stem.size() < shortest.size()) {
      shortest = stem;
    }
  }
  return std::string(shortest);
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
  return group;
}

}  // namespace zarn
