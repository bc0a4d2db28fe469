#include "reading/family_names.h"

#include <algorithm>
#include <array>
#include <functional>

#include "util/path.h"
#include "util/strings.h"
#include "util/unicode.h"

namespace zarn {

namespace {

// After a stem: a sidecar of the family whatever the primary's extension.
constexpr std::array<std::string_view, 6> kStemSidecarSuffixes = {".xmp",  ".aae", ".thm",
                                                                  ".json", ".pp3", ".dop"};
// After a primary's whole name; the longer ".json" form first.
constexpr std::array<std::string_view, 5> kNameSidecarSuffixes = {".supplemental-metadata.json", ".xmp",
                                                                  ".json", ".pp3", ".dop"};

// Takeout's JSON names for a photo NAME.EXT: what follows the photo's name
// before ".json", and whether a duplicate counter "(N)" that ends NAME moves
// behind it ("IMG(1).JPG": "IMG.JPG(1).json", "IMG.JPG.supplemental-metadata(1).json").
struct takeoutForm {
  std::string_view tail;
  bool counterMoved = false;
};
constexpr std::array<takeoutForm, 4> kTakeoutForms = {{
    {"", false},
    {".supplemental-metadata", false},
    {"", true},
    {".supplemental-metadata", true},
}};
// Takeout cuts a JSON's name so that at most this many characters come before ".json".
constexpr std::size_t kTakeoutNameLength = 46;
constexpr std::string_view kJson = ".json";

// An exporter's edited copy NAME-edited.EXT, in the languages it writes.
constexpr std::array<std::string_view, 7> kEditedSuffixes = {
    "-edited", "-bearbeitet", "-modifi\xc3\xa9", "-bewerkt", "-modificato", "-editado", "-edytowane",
};

// An iPhone's IMG_0001 and, made from it, its edit IMG_E0001 and its
// original's adjustments IMG_O0001.
constexpr std::string_view kIphonePrefix = "IMG_";
constexpr std::size_t kIphoneDigits = 4;
constexpr std::string_view kIphoneLetters = "EO";
constexpr std::size_t kIphoneStemLength = kIphonePrefix.size() + kIphoneDigits;

// darktable names the sidecar of BASE.EXT's duplicate N "BASE_NN.EXT.xmp",
// N in at least two digits.
constexpr std::string_view kXmp = ".xmp";
constexpr std::size_t kDuplicateDigits = 2;

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && equalsIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `expected` as a writer gives it: its first exactLength bytes (the part of
// the photo's stem in it) as they are, the rest in any case.
bool sameAsWritten(std::string_view name, std::string_view expected, std::size_t exactLength) {
  exactLength = std::min(exactLength, expected.size());
  return name.size() == expected.size() && name.substr(0, exactLength) == expected.substr(0, exactLength) &&
         equalsIgnoringCase(name.substr(exactLength), expected.substr(exactLength));
}

// The first `count` characters of text (a byte that is no UTF-8 counts as one).
std::string_view firstCharacters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (; pos < text.size() && count > 0; --count) {
    pos += decodeUtf8(text, pos).length;
  }
  return text.substr(0, pos);
}

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    pos += decodeUtf8(text, pos).length;
  }
  return count;
}

// The duplicate counter "(N)" that ends a stem; "" when there is none.
std::string_view trailingCounter(std::string_view stem) {
  const std::size_t open = stem.rfind('(');
  if (open == std::string_view::npos || open == 0 || !stem.ends_with(')') ||
      !allDigits(stem.substr(open + 1, stem.size() - open - 2))) {
    return {};
  }
  return stem.substr(open);
}

// The indexes of the sorted names that begin with `prefix`.
std::pair<std::size_t, std::size_t> prefixRange(std::span<const std::string> sortedNames,
                                                std::string_view prefix) {
  auto first = std::lower_bound(sortedNames.begin(), sortedNames.end(), prefix, std::less<>());
  auto last = first;
  while (last != sortedNames.end() && last->starts_with(prefix)) {
    ++last;
  }
  return {static_cast<std::size_t>(first - sortedNames.begin()),
          static_cast<std::size_t>(last - sortedNames.begin())};
}

// The index of the name a writer wrote as `written`: that name, else the same
// name with its extension in another case (a sidecar's ".EXT" may differ in
// case from the primary's own).
std::optional<std::size_t> findWritten(std::span<const std::string> sortedNames, std::string_view written) {
  auto exact = std::lower_bound(sortedNames.begin(), sortedNames.end(), written, std::less<>());
  if (exact != sortedNames.end() && *exact == written) {
    return static_cast<std::size_t>(exact - sortedNames.begin());
  }
  const std::string_view stem = stemOf(written);
  // Names that differ only in their extension's case begin with the same "STEM.".
  const auto [first, last] = prefixRange(sortedNames, strCat(stem, "."));
  for (std::size_t i = first; i < last; ++i) {
    const std::string& name = sortedNames[i];
    if (name.size() == written.size() &&
        equalsIgnoringCase(std::string_view(name).substr(stem.size()), written.substr(stem.size()))) {
      return i;
    }
  }
  return std::nullopt;
}

// A primary's whole name followed by a sidecar suffix: "X.CR2.xmp".
std::optional<std::size_t> namedPrimaryOf(std::string_view name, std::span<const std::string> sortedNames) {
  for (std::string_view suffix : kNameSidecarSuffixes) {
    if (name.size() > suffix.size() && endsWithIgnoringCase(name, suffix)) {
      if (auto primary = findWritten(sortedNames, name.substr(0, name.size() - suffix.size()))) {
        return primary;
      }
    }
  }
  return std::nullopt;
}

// darktable's sidecar of a duplicate: "BASE_NN.EXT.xmp" of "BASE.EXT".
std::optional<std::size_t> duplicatePrimaryOf(std::string_view name,
                                              std::span<const std::string> sortedNames) {
  if (!endsWithIgnoringCase(name, kXmp)) {
    return std::nullopt;
  }
  const std::string_view written = name.substr(0, name.size() - kXmp.size());
  const std::string_view extension = extensionOf(written);
  const std::string_view duplicate = stemOf(written);
  const std::size_t underscore = duplicate.rfind('_');
  if (extension.empty() || underscore == std::string_view::npos || underscore == 0 ||
      duplicate.size() - underscore - 1 < kDuplicateDigits || !allDigits(duplicate.substr(underscore + 1))) {
    return std::nullopt;
  }
  return findWritten(sortedNames, strCat(duplicate.substr(0, underscore), extension));
}

// Whether `json` is the JSON name Takeout gives `photo` in `form`: cut so
// that at most kTakeoutNameLength characters come before ".json", or whole
// (as another exporter may write it). The photo's stem as written, the rest
// in any case.
bool isTakeoutName(std::string_view photo, const takeoutForm& form, std::string_view json) {
  const std::string_view stem = stemOf(photo);
  const std::string_view counter = form.counterMoved ? trailingCounter(stem) : std::string_view();
  if (form.counterMoved && counter.empty()) {
    return false;
  }
  const std::string_view uncounted = stem.substr(0, stem.size() - counter.size());
  const std::string whole = strCat(uncounted, photo.substr(stem.size()), form.tail);
  const std::string_view cut = firstCharacters(whole, kTakeoutNameLength - characterCount(counter));
  return sameAsWritten(json, strCat(cut, counter, kJson), uncounted.size()) ||
         sameAsWritten(json, strCat(whole, counter, kJson), uncounted.size());
}

const takeoutForm* takeoutFormOf(std::string_view photo, std::string_view json) {
  for (const takeoutForm& form : kTakeoutForms) {
    if (isTakeoutName(photo, form, json)) {
      return &form;
    }
  }
  return nullptr;
}

// The photo of a Takeout JSON: its name begins with what the JSON's name
// holds before its first ".", cut or not, counted or not.
std::optional<std::size_t> takeoutPrimaryOf(std::string_view name, std::span<const std::string> sortedNames) {
  const std::string_view lead = name.substr(0, name.find('.'));
  if (!endsWithIgnoringCase(name, kJson) || lead.empty()) {
    return std::nullopt;
  }
  const auto [first, last] = prefixRange(sortedNames, lead);
  for (std::size_t i = first; i < last; ++i) {
    if (sortedNames[i] != name && takeoutFormOf(sortedNames[i], name) != nullptr) {
      return i;
    }
  }
  return std::nullopt;
}

bool isIphoneStem(std::string_view stem) {
  return stem.size() == kIphoneStemLength && stem.starts_with(kIphonePrefix) &&
         allDigits(stem.substr(kIphonePrefix.size()));
}

// Whether a name of `stem` is in the directory: one whose own family stem,
// by what it was written for, is `stem`.
bool hasNameOfStem(std::span<const std::string> sortedNames, std::string_view stem) {
  auto ofStem = [&](std::size_t i) { return relationOf(sortedNames[i], sortedNames).stem == stem; };
  auto at = std::lower_bound(sortedNames.begin(), sortedNames.end(), stem, std::less<>());
  if (at != sortedNames.end() && *at == stem && ofStem(static_cast<std::size_t>(at - sortedNames.begin()))) {
    return true;
  }
  for (auto [i, last] = prefixRange(sortedNames, strCat(stem, ".")); i < last; ++i) {
    if (ofStem(i)) {
      return true;
    }
  }
  return false;
}

// Where the Takeout JSONs of a stem's photos lie that do not begin with
// "STEM.": a name cut inside the stem, and a moved counter.
std::vector<std::string> takeoutRunsOf(std::string_view stem) {
  std::vector<std::string> runs{strCat(firstCharacters(stem, kTakeoutNameLength), ".")};
  if (const std::string_view counter = trailingCounter(stem); !counter.empty()) {
    const std::string_view uncounted = stem.substr(0, stem.size() - counter.size());
    runs.push_back(strCat(uncounted, "."));
    runs.push_back(
        strCat(firstCharacters(uncounted, kTakeoutNameLength - characterCount(counter)), counter, "."));
  }
  return runs;
}

}  // namespace

std::string_view stemOf(std::string_view name) {
  return name.substr(0, name.size() - extensionOf(name).size());
}

nameRelation relationOf(std::string_view name, std::span<const std::string> sortedNames) {
  for (auto primaryOf : {namedPrimaryOf, duplicatePrimaryOf, takeoutPrimaryOf}) {
    if (std::optional<std::size_t> primary = primaryOf(name, sortedNames)) {
      return nameRelation{primary, stemOf(sortedNames[*primary])};
    }
  }
  return nameRelation{std::nullopt, stemOf(name)};
}

std::optional<derivedStem> derivedFrom(std::string_view stem) {
  if (stem.size() == kIphoneStemLength + 1 && stem.starts_with(kIphonePrefix) &&
      kIphoneLetters.find(stem[kIphonePrefix.size()]) != std::string_view::npos &&
      allDigits(stem.substr(kIphonePrefix.size() + 1))) {
    return derivedStem{strCat(kIphonePrefix, stem.substr(kIphonePrefix.size() + 1)), true};
  }
  for (std::string_view suffix : kEditedSuffixes) {
    if (stem.size() > suffix.size() && stem.ends_with(suffix)) {
      return derivedStem{std::string(stem.substr(0, stem.size() - suffix.size())), false};
    }
  }
  return std::nullopt;
}

std::vector<std::string> stemsDerivedFrom(std::string_view stem) {
  std::vector<std::string> stems;
  if (isIphoneStem(stem)) {
    for (char letter : kIphoneLetters) {
      stems.push_back(strCat(kIphonePrefix, std::string_view(&letter, 1), stem.substr(kIphonePrefix.size())));
    }
  }
  for (std::string_view suffix : kEditedSuffixes) {
    stems.push_back(strCat(stem, suffix));
  }
  return stems;
}

bool isStemSidecar(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem)) {
    return false;
  }
  const std::string_view suffix = name.substr(stem.size());
  return std::any_of(kStemSidecarSuffixes.begin(), kStemSidecarSuffixes.end(),
                     [&](std::string_view known) { return equalsIgnoringCase(suffix, known); });
}

std::string familyStemOf(std::string_view name, std::span<const std::string> sortedNames) {
  const nameRelation relation = relationOf(name, sortedNames);
  if (std::optional<derivedStem> from = derivedFrom(relation.stem);
      from && hasNameOfStem(sortedNames, from->original)) {
    return from->original;
  }
  return std::string(relation.stem);
}

std::vector<std::size_t> sameStemGroup(std::span<const std::string> sortedNames, std::size_t index) {
  const std::string stem = familyStemOf(sortedNames[index], sortedNames);
  std::vector<std::string> stems{stem};
  for (std::string& derived : stemsDerivedFrom(stem)) {
    stems.push_back(std::move(derived));
  }
  std::vector<std::size_t> found;
  auto addRun = [&](std::string_view prefix) {
    for (auto [i, last] = prefixRange(sortedNames, prefix); i < last; ++i) {
      found.push_back(i);
    }
  };
  for (const std::string& each : stems) {
    if (auto at = std::lower_bound(sortedNames.begin(), sortedNames.end(), each);
        at != sortedNames.end() && *at == each) {
      found.push_back(static_cast<std::size_t>(at - sortedNames.begin()));
    }
    addRun(strCat(each, "."));
    addRun(strCat(each, "_"));
    for (const std::string& run : takeoutRunsOf(each)) {
      addRun(run);
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::erase_if(found, [&](std::size_t i) { return familyStemOf(sortedNames[i], sortedNames) != stem; });
  return found;
}

bool isTakeoutJsonOf(std::string_view photo, std::string_view json) {
  return takeoutFormOf(photo, json) != nullptr;
}

std::string archiveName::baseIn(std::string_view familyBase) const {
  if (insert.empty()) {
    return std::string(familyBase);
  }
  const std::size_t start = familyBase.rfind('/') + 1;  // 0 without a "/"
  const std::string_view last = familyBase.substr(start);
  const bool iphoneName = last.size() >= kIphonePrefix.size() &&
                          equalsIgnoringCase(last.substr(0, kIphonePrefix.size()), kIphonePrefix);
  const std::size_t at = start + (iphoneName ? kIphonePrefix.size() : 0);
  return strCat(familyBase.substr(0, at), insert, familyBase.substr(at));
}

archiveName companionName(std::string_view primary, std::string_view companion) {
  const std::string_view stem = stemOf(primary);
  if (companion.starts_with(stem)) {
    return archiveName{"", std::string(companion.substr(stem.size()))};
  }
  const std::string_view iphoneStem = companion.substr(0, kIphoneStemLength + 1);
  if (std::optional<derivedStem> from = derivedFrom(iphoneStem);
      from && from->joinsOriginal && from->original == stem &&
      (companion.size() == iphoneStem.size() || companion[iphoneStem.size()] == '.')) {
    return archiveName{std::string(1, companion[kIphonePrefix.size()]),
                       std::string(companion.substr(iphoneStem.size()))};
  }
  if (const takeoutForm* form = takeoutFormOf(primary, companion)) {
    return archiveName{"", strCat(primary.substr(stem.size()), form->tail, kJson)};
  }
  // Not a companion formFamilies gives this primary; kept whole after the base.
  return archiveName{"", strCat(".", companion)};
}

}  // namespace zarn
