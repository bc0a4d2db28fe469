#pragma once

// Families by names alone (ZARN_COMPANIONS=1): which names of a directory may
// travel together, and what a companion is called beside its primary in the
// archive. Each writer's naming is a table in family_names.cc: sidecars after
// a stem or a whole name, Takeout's JSON forms, an exporter's edited copies,
// an iPhone's edits and adjustments, darktable's duplicates.
//
// A name's family stem is the stem of the media file it was written for:
// "IMG_1.CR2.xmp" belongs to "IMG_1", "IMG_1234.JPG(1).json" to
// "IMG_1234(1)", "DSC_0001_01.NEF.xmp" to "DSC_0001"; a stem made from
// another ("IMG_E0001", "NAME-edited") to that one's, when it is in the
// directory. In byte order the names of one family stem lie in a few runs
// that the stem tells (its own names, "STEM." and "STEM_" and the same of
// the stems made from it, and the short runs of Takeout's cut and counted
// names), so a lookup in the directory's sorted names finds them all and
// nothing beyond one stem is held.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

// The name without its extension (extensionOf); the name itself when it has none.
std::string_view stemOf(std::string_view name);

// What a name was written for, by names alone: the media file whose name it
// was made from (the index of that name in sortedNames), or none for a name
// under its own stem (a media file, a sidecar of its stem such as "X.xmp").
// Made from another name: that name followed by a sidecar suffix (".xmp",
// ".json", ".supplemental-metadata.json", ".pp3", ".dop", any case);
// darktable's sidecar of a duplicate, "BASE_NN.EXT.xmp" beside "BASE.EXT";
// a Takeout JSON in any of its forms (isTakeoutJsonOf).
struct nameRelation {
  std::optional<std::size_t> primary;
  std::string_view stem;  // the primary's stem, else the name's own
};
nameRelation relationOf(std::string_view name, std::span<const std::string> sortedNames);

// A stem made from another file's, and that file's stem: an iPhone's edit
// and its original's adjustments, "IMG_E0001" and "IMG_O0001" of "IMG_0001",
// which travel in the original's family; an exporter's edited copy
// "NAME-edited" (and its localised forms) of "NAME", a family of its own that
// takes the date of the original's Takeout JSON.
struct derivedStem {
  std::string original;
  bool joinsOriginal = false;
};
std::optional<derivedStem> derivedFrom(std::string_view stem);

// The stems derivedFrom maps to `stem`.
std::vector<std::string> stemsDerivedFrom(std::string_view stem);

// Whether `name` is a sidecar named after the stem `stem` whatever the
// primary's extension: the stem followed by ".xmp", ".aae", ".thm", ".json",
// ".pp3" or ".dop", any case.
bool isStemSidecar(std::string_view name, std::string_view stem);

// The stem of the family a name can belong to: the stem of what it was
// written for (relationOf); for a stem made from another (derivedFrom) whose
// original has a name of its own stem in sortedNames, the original's.
// sortedNames are the directory's names in byte order.
std::string familyStemOf(std::string_view name, std::span<const std::string> sortedNames);

// The indexes, in byte order, of the names that share the family stem of
// sortedNames[index] (the name itself among them).
std::vector<std::size_t> sameStemGroup(std::span<const std::string> sortedNames, std::size_t index);

// Whether `json` is a Takeout JSON of the file named `photo` ("NAME.EXT"):
// "NAME.EXT.json" or "NAME.EXT.supplemental-metadata.json"; for a NAME that
// ends in a duplicate counter "(N)", also with the counter moved behind the
// extension or behind supplemental-metadata ("IMG(1).JPG" and
// "IMG.JPG(1).json"); each cut so that what comes before ".json", counter
// and all, is at most 46 characters, or whole. NAME as written, the rest in
// any case.
bool isTakeoutJsonOf(std::string_view photo, std::string_view json);

// How a companion is named in the archive beside its primary: the family's
// base (the primary's final name without its extension) with `insert` put
// in, then the family's index (none, or _001 to _100), then `suffix`.
struct archiveName {
  std::string insert;  // an iPhone's edit letter, after the base's "IMG_" or, without one, in front
  std::string suffix;

  // The companion's base for the family's base (a path).
  std::string baseIn(std::string_view familyBase) const;
};

// The archive name of a companion of the primary named `primary`: a name
// that begins with the primary's stem keeps what follows it ("IMG_1.xmp":
// ".xmp"; "DSC_1_01.NEF.xmp": "_01.NEF.xmp"); an iPhone's edit or
// adjustments insert their letter ("IMG_E0001.HEIC": "E", ".HEIC"); a
// Takeout JSON in another form is named in the form that follows the
// primary's whole name (".JPG.json", ".JPG.supplemental-metadata.json").
archiveName companionName(std::string_view primary, std::string_view companion);

}  // namespace zarn
