/*
 * Checks how a free or already matching name is found for a file that is to be placed.
 * getUniquePath tries dest and then the numbers _001 to _100, comparing contents by checksum, and
 * getFamilyPaths does the same for several files that must share one number. Both report a path
 * with a status for each file and leave the placing to the caller. calculateChecksum is checked on
 * its own against known and one-shot digests, and mayExamine against the names a search may reach.
 * The tests work on real files in a fresh temporary directory, so the order in which files are
 * written decides the outcome.
 */
#include "naming/unique_path.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "path_forms.h"
#include "testutil.h"

namespace zarn {
namespace {

using testing::TempDir;

// Builds the expected name on its own, apart from the code under test. The number is padded to
// three digits, so 1 gives _001 and 100 gives _100; the buffer has room for six digits after the
// underscore.
std::string numbered(const std::string& base, int counter, const std::string& ext) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "_%03d", counter);
  return base + suffix + ext;
}

placement place(const std::string& src, const std::string& dest) {
  auto result = getUniquePath(src, dest);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  return result.value_or(placement{"<error>", placementStatus::free});
}

TEST(NamingUniquePathTest, NothingAtDestIsTakenWithoutReadingAnything) {
  TempDir dir;
  // The source does not exist: had it been read, placement would have failed.
  const std::string missingSrc = dir / "no-such-source.jpg";
  const std::string dest = dir / "a/IMG_1.JPG";
  placement p = place(missingSrc, dest);
  EXPECT_EQ(p.path, dest);
  EXPECT_EQ(p.status, placementStatus::free);

  // A dangling link counts as nothing there.
  ASSERT_EQ(::symlink((dir / "gone.jpg").c_str(), (dir / "link.jpg").c_str()), 0);
  // The link's own path comes back, not that of its target.
  p = place(missingSrc, dir / "link.jpg");
  EXPECT_EQ(p.path, dir / "link.jpg");
  EXPECT_EQ(p.status, placementStatus::free);
}

// The status speaks of content only: dest may be the source itself or a link to it, so identical
// does not prove that a second copy exists.
TEST(NamingUniquePathTest, IdenticalContentAtDestIsReported) {
  TempDir dir;
  const std::string src = dir.write("src/IMG_1.JPG", "same bytes");
  const std::string link = dir / "src/link.JPG";
  ASSERT_EQ(::symlink(src.c_str(), link.c_str()), 0);
  struct identicalCase {
    const char* what;
    std::string src;
    std::string dest;
  } cases[] = {
      {"a copy", src, dir.write("d/IMG_1.JPG", "same bytes")},
      {"the source itself", src, src},
      {"two empty files", dir.write("src/empty", ""), dir.write("d/empty", "")},
      {"a link to the source", src, link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    placement p = place(c.src, c.dest);
    EXPECT_EQ(p.path, c.dest);
    EXPECT_EQ(p.status, placementStatus::identical);
  }
}

// The steps build on one another, each adding or overwriting a file the earlier ones left, so they
// cannot be reordered. The number goes in front of dest's extension; that of the source, here
// .jpg, plays no part.
TEST(NamingUniquePathTest, CandidatesInOrderFirstGapWins) {
  TempDir dir;
  const std::string src = dir.write("src.jpg", "source");
  const std::string base = dir / "d/IMG_1";

  // Different content at dest, nothing at _001.
  dir.write("d/IMG_1.JPG", "other");
  placement p = place(src, base + ".JPG");
  EXPECT_EQ(p.path, numbered(base, 1, ".JPG"));
  EXPECT_EQ(p.status, placementStatus::free);

  // Nothing at _001 but identical content at _002: the gap wins.
  dir.write("d/IMG_1_002.JPG", "source");
  p = place(src, base + ".JPG");
  EXPECT_EQ(p.path, numbered(base, 1, ".JPG"));
  EXPECT_EQ(p.status, placementStatus::free);

  // Different content at _001, identical at _002.
  dir.write("d/IMG_1_001.JPG", "other again");
  p = place(src, base + ".JPG");
  EXPECT_EQ(p.path, numbered(base, 2, ".JPG"));
  EXPECT_EQ(p.status, placementStatus::identical);

  // Identical content at _001 is found before _002.
  dir.write("d/IMG_1_001.JPG", "source");
  p = place(src, base + ".JPG");
  EXPECT_EQ(p.path, numbered(base, 1, ".JPG"));
  EXPECT_EQ(p.status, placementStatus::identical);
}

// This leniency holds for the numbered names only. The same obstacles at dest itself are errors,
// as FailuresNameThePathAndTheCause shows.
TEST(NamingUniquePathTest, UnreadableCandidatesArePassedOver) {
  TempDir dir;
  const std::string src = dir.write("src.jpg", "source");
  const std::string dest = dir.write("d/IMG.JPG", "other");
  // A directory cannot be read even by root; a link loop cannot even be stat'ed.
  std::filesystem::create_directory(dir / "d/IMG_001.JPG");
  // The link points to itself, so following it fails with a loop error instead of finding nothing.
  ASSERT_EQ(::symlink((dir / "d/IMG_002.JPG").c_str(), (dir / "d/IMG_002.JPG").c_str()), 0);
  placement p = place(src, dest);
  EXPECT_EQ(p.path, dir / "d/IMG_003.JPG");
  EXPECT_EQ(p.status, placementStatus::free);
}

TEST(NamingUniquePathTest, HundredCandidatesThenOverLimit) {
  TempDir dir;
  const std::string src = dir.write("src.jpg", "source");
  const std::string dest = dir.write("d/IMG_1.JPG", "other");
  // Each file gets content of its own, so none of the 99 can match the source and the search has
  // to pass them all.
  for (int counter = 1; counter <= 99; ++counter) {
    dir.write(numbered("d/IMG_1", counter, ".JPG"), "other " + std::to_string(counter));
  }
  placement p = place(src, dest);
  EXPECT_EQ(p.path, dir / "d/IMG_1_100.JPG");
  EXPECT_EQ(p.status, placementStatus::free);

  // With _100 taken as well the search stops: there is no _101 and no fourth digit,
  // even when _101 would hold the same content.
  dir.write("d/IMG_1_100.JPG", "other 100");
  dir.write("d/IMG_1_101.JPG", "source");
  dir.write("d/IMG_1_0100.JPG", "source");
  p = place(src, dest);
  // Over the limit the path is dest itself, which is occupied by other content. A caller has to
  // look at the status before using the path.
  EXPECT_EQ(p.path, dest);
  EXPECT_EQ(p.status, placementStatus::overLimit);

  // Identical content at _100 is still found.
  dir.write("d/IMG_1_100.JPG", "source");
  p = place(src, dest);
  EXPECT_EQ(p.path, dir / "d/IMG_1_100.JPG");
  EXPECT_EQ(p.status, placementStatus::identical);
}

// Only the last dot of the file name splits it. In x/.profile that dot comes first, so the number
// lands in front of the whole name, and in x/a. the extension is the dot alone.
TEST(NamingUniquePathTest, FirstCandidateSplitsInFrontOfTheLastExtension) {
  TempDir dir;
  const std::string src = dir.write("src.bin", "source");
  testing::ScopedCwd cwd(dir.path());
  struct candidateCase {
    const char* dest;
    const char* first;
  } cases[] = {
      {"d/IMG_1.JPG", "d/IMG_1_001.JPG"},
      {"d/IMG", "d/IMG_001"},
      {"a.b/c", "a.b/c_001"},  // a dot in a directory name is no extension
      {"x/a.tar.gz", "x/a.tar_001.gz"},
      {"x/a.", "x/a_001."},
      {"x/.profile", "x/_001.profile"},
      {"photo.jpg", "photo_001.jpg"},  // relative stays relative
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    // Relative to the temp dir, and absolute through it.
    dir.write(c.dest, "something else");
    placement p = place("src.bin", c.dest);
    EXPECT_EQ(p.path, c.first);
    EXPECT_EQ(p.status, placementStatus::free);
    // The first call only named a path and created nothing, so the same gap is found again through
    // the absolute form.
    p = place(src, dir / c.dest);
    EXPECT_EQ(p.path, dir / c.first);
  }
}

// Trouble at dest is reported, not stepped over to a number. A directory can be opened for reading
// and fails only at the read, which is why those messages say "read". The last case has a good
// source, and the message names dest instead.
TEST(NamingUniquePathTest, FailuresNameThePathAndTheCause) {
  TempDir dir;
  const std::string src = dir.write("src.jpg", "source");
  const std::string file = dir.write("file", "a file");
  const std::string dest = dir.write("d/IMG.JPG", "other");
  std::filesystem::create_directory(dir / "adir");
  ASSERT_EQ(::symlink((dir / "loop").c_str(), (dir / "loop").c_str()), 0);
  struct failureCase {
    std::string src;
    std::string dest;
    std::string message;
    // The cause must remain testable with is() beneath the words added around it.
    std::errc code;
  } cases[] = {
      // A regular file where dest needs a directory.
      {src, file + "/IMG.JPG",
       "stat failed on dest " + file + "/IMG.JPG: stat " + file + "/IMG.JPG: not a directory",
       std::errc::not_a_directory},
      {src, dir / "loop",
       "stat failed on dest " + dir / "loop" + ": stat " + dir / "loop" +
           ": too many levels of symbolic links",
       std::errc::too_many_symbolic_link_levels},
      // The source is read only once something is at dest.
      {dir / "adir", dest,
       "failed to checksum " + dir / "adir" + ": read " + dir / "adir" + ": is a directory",
       std::errc::is_a_directory},
      {src, dir / "adir",
       "failed to checksum " + dir / "adir" + ": read " + dir / "adir" + ": is a directory",
       std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    auto result = getUniquePath(c.src, c.dest);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(result.error().is(c.code));
  }
}

// The digests are SHA-256 in lower-case hex, and an empty file has one like any other.
TEST(NamingUniquePathTest, ChecksumKnownDigests) {
  TempDir dir;
  struct digestCase {
    const char* what;
    std::string content;
    const char* hex;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The label doubles as the file name, so each case writes a file of its own.
    auto sum = calculateChecksum(dir.write(c.what, c.content));
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(*sum, c.hex);
  }
}

TEST(NamingUniquePathTest, ChecksumStreamsWholeFilesAcrossPieces) {
  TempDir dir;
  // Sizes around and well past any buffer size, with content that differs per
  // position, checked against a one-shot digest of the whole content.
  for (std::size_t size : {std::size_t{1} << 16, (std::size_t{1} << 18) + 1, (std::size_t{3} << 20) + 7}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      // The product alone repeats every 256 bytes, which would make equal pieces interchangeable.
      // The second term shifts the pattern every 4096 bytes, so it repeats only after 1 MiB and a
      // piece lost, doubled or swapped within that span changes the digest.
      content[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr), 1);
    std::string expected;
    for (unsigned int i = 0; i < length; ++i) {
      // Two digits and the terminating null. The digest bytes are unsigned, so a value above 127
      // still prints as two digits.
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", digest[i]);
      expected += hex;
    }
    auto sum = calculateChecksum(dir.write("big", content));
    ASSERT_TRUE(sum.has_value());
    // SHA-256 gives 32 bytes, hence 64 hex digits.
    EXPECT_EQ(sum->size(), 64u);
    EXPECT_EQ(sum->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(*sum, expected);
  }
}

// The message names just the failed operation and the path. The words "failed to checksum" seen in
// the placement errors are added by getUniquePath, and adding them here as well would double them.
TEST(NamingUniquePathTest, ChecksumErrorsCarryNoContext) {
  TempDir dir;
  auto missing = calculateChecksum(dir / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir / "none" + ": no such file or directory");
  auto directory = calculateChecksum(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": is a directory");
}

// A number fits when each member's name is either free or holds that member's own content, and the
// two may be mixed. With other content at a.jpg and the sidecar at a_001.xmp, index 0 fails and
// _001 is taken, giving one free and one identical. With a_001.xmp holding something else, the
// free a_001.jpg is not enough and both move to _002.
TEST(NamingUniquePathTest, AFamilyTakesTheFirstIndexWhereEveryMemberFits) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> archive;   // name in d/, content
    std::vector<std::pair<std::string, placementStatus>> want;  // name in d/, status
  };
  constexpr placementStatus kFree = placementStatus::free;
  constexpr placementStatus kSame = placementStatus::identical;
  std::vector<std::pair<std::string, std::string>> everyXmpTaken;
  // Index 0 is the unnumbered name, so 101 files block each index for the sidecar. The photo's
  // names all stay free, yet the whole family is over the limit and gets its unnumbered paths
  // back.
  for (int i = 0; i <= 100; ++i) {
    everyXmpTaken.emplace_back(i == 0 ? "a.xmp" : numbered("a", i, ".xmp"), "other");
  }
  const Case cases[] = {
      {"nothing there", {}, {{"a.jpg", kFree}, {"a.xmp", kFree}}},
      {"a companion's name taken", {{"a.xmp", "other"}}, {{"a_001.jpg", kFree}, {"a_001.xmp", kFree}}},
      {"a companion already there", {{"a.xmp", "sidecar"}}, {{"a.jpg", kFree}, {"a.xmp", kSame}}},
      {"half archived at _001",
       {{"a.jpg", "other"}, {"a_001.xmp", "sidecar"}},
       {{"a_001.jpg", kFree}, {"a_001.xmp", kSame}}},
      {"a number where only one fits is passed over",
       {{"a.jpg", "other"}, {"a_001.xmp", "other"}},
       {{"a_002.jpg", kFree}, {"a_002.xmp", kFree}}},
      {"all there", {{"a.jpg", "photo"}, {"a.xmp", "sidecar"}}, {{"a.jpg", kSame}, {"a.xmp", kSame}}},
      {"every number taken",
       everyXmpTaken,
       {{"a.jpg", placementStatus::overLimit}, {"a.xmp", placementStatus::overLimit}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string photo = dir.write("src/a.jpg", "photo");
    const std::string sidecar = dir.write("src/a.xmp", "sidecar");
    for (const auto& [name, content] : c.archive) {
      dir.write("d/" + name, content);
    }
    // The members carry open descriptors, so these have to stay in scope until getFamilyPaths has
    // returned.
    auto photoFd = openFile(photo, O_RDONLY);
    auto sidecarFd = openFile(sidecar, O_RDONLY);
    ASSERT_TRUE(photoFd && sidecarFd);
    const familyMember members[] = {{*photoFd, photo, dir / "d/a", ".jpg"},
                                    {*sidecarFd, sidecar, dir / "d/a", ".xmp"}};
    auto placed = getFamilyPaths(members, keepEveryName);
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    ASSERT_EQ(placed->size(), c.want.size());
    // The results come in the order of the members, which is how a caller matches them up.
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*placed)[i].path, dir / ("d/" + c.want[i].first));
      EXPECT_EQ((*placed)[i].status, c.want[i].second);
    }
  }
}

// The source's checksum comes back where placement had to read the source,
// so that nothing reads it again; where the name was free nothing was read.
TEST(NamingUniquePathTest, TheSourcesChecksumComesBackWhereItWasRead) {
  TempDir dir;
  const std::string src = dir.write("src/a.jpg", "photo");
  const std::string free = dir / "d/a.jpg";
  EXPECT_EQ(place(src, free).sourceSha256, std::nullopt);
  dir.write("d/a.jpg", "other");
  // The name found is free here too, but the source was read to compare it with a.jpg. Whether a
  // checksum comes back therefore cannot be told from the status.
  const placement taken = place(src, free);
  EXPECT_EQ(taken.path, dir / "d/a_001.jpg");
  auto expected = calculateChecksum(src);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(taken.sourceSha256, *expected);
}

// An empty file at a member's name is offered to be taken back, and only an
// empty one: once taken back the family keeps its unnumbered names; kept,
// the family moves on to _001.
TEST(NamingUniquePathTest, AnEmptyNameTakenBackIsFree) {
  for (const bool takenBack : {true, false}) {
    SCOPED_TRACE(takenBack ? "taken back" : "kept");
    TempDir dir;
    const std::string photo = dir.write("src/a.jpg", "photo");
    const std::string sidecar = dir.write("src/a.xmp", "sidecar");
    dir.write("d/a.xmp", "sidecar");
    const std::string placeholder = dir.write("d/a.jpg", "");
    // With _001 occupied for the photo, a family that has to move on passes it and ends at _002.
    const std::string other = dir.write("d/a_001.jpg", "other");
    std::vector<std::string> offered;
    // The callback answers true only once the name is really gone, because the search then treats
    // it as free. When the file is to be kept, unlink is not even called.
    const takeBackName takeBack = [&](const std::string& path) {
      offered.push_back(path);
      return takenBack && ::unlink(path.c_str()) == 0;
    };
    auto photoFd = openFile(photo, O_RDONLY);
    auto sidecarFd = openFile(sidecar, O_RDONLY);
    ASSERT_TRUE(photoFd && sidecarFd);
    const familyMember members[] = {{*photoFd, photo, dir / "d/a", ".jpg"},
                                    {*sidecarFd, sidecar, dir / "d/a", ".xmp"}};
    auto placed = getFamilyPaths(members, takeBack);
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    // One offer only: a.xmp and a_001.jpg have content, so they are compared and never offered.
    EXPECT_EQ(offered, std::vector<std::string>{placeholder});
    const std::string index = takenBack ? "" : "_002";
    EXPECT_EQ((*placed)[0].path, dir / ("d/a" + index + ".jpg"));
    EXPECT_EQ((*placed)[1].path, dir / ("d/a" + index + ".xmp"));
    // At index 0 the sidecar meets its own content in a.xmp, while at _002 nothing is there.
    EXPECT_EQ((*placed)[1].status, takenBack ? placementStatus::identical : placementStatus::free);
  }
}

// A member of a base of its own (an iPhone's edit beside its original) takes
// the family's index between its base and its suffix.
TEST(NamingUniquePathTest, MembersOfTheirOwnBaseShareTheIndex) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> archive;  // name in d/, content
    std::vector<std::string> want;                             // names in d/
  };
  // One blocked member moves the other along. In the last case IMG_0001.HEIC blocks index 0 and
  // IMG_E0001_001.HEIC blocks _001, so both take _002 although IMG_0001_001.HEIC was free.
  const Case cases[] = {
      {"nothing there", {}, {"IMG_0001.HEIC", "IMG_E0001.HEIC"}},
      {"the edit's name taken", {{"IMG_E0001.HEIC", "other"}}, {"IMG_0001_001.HEIC", "IMG_E0001_001.HEIC"}},
      {"the original's name taken",
       {{"IMG_0001.HEIC", "other"}, {"IMG_E0001_001.HEIC", "other"}},
       {"IMG_0001_002.HEIC", "IMG_E0001_002.HEIC"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string original = dir.write("src/IMG_0001.HEIC", "original");
    const std::string edit = dir.write("src/IMG_E0001.HEIC", "edit");
    for (const auto& [name, content] : c.archive) {
      dir.write("d/" + name, content);
    }
    auto originalFd = openFile(original, O_RDONLY);
    auto editFd = openFile(edit, O_RDONLY);
    ASSERT_TRUE(originalFd && editFd);
    // Base and extension are handed over apart, so the index goes between them without any search
    // for a dot.
    const familyMember members[] = {{*originalFd, original, dir / "d/IMG_0001", ".HEIC"},
                                    {*editFd, edit, dir / "d/IMG_E0001", ".HEIC"}};
    auto placed = getFamilyPaths(members, keepEveryName);
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    ASSERT_EQ(placed->size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ((*placed)[i].path, dir / ("d/" + c.want[i]));
      EXPECT_EQ((*placed)[i].status, placementStatus::free);
    }
  }
}

// The answer comes from the two names alone, and no file is created here. The numbers follow the
// search: 001 to 100 in exactly three digits, so _000, _101 and _01 are out. Numbers count from
// the given dest, so a/IMG_1_001.JPG does not reach back to a/IMG_1.JPG.
TEST(NamingUniquePathTest, TheNamesAPlacementMayLookAt) {
  struct row {
    const char* dest;
    const char* name;
    // True also where the names differ only in case or in Unicode composition. Names that are not
    // UTF-8 fold ASCII letters alone, so the bytes \xff and \xfe stay different.
    bool examined;
  };
  const row rows[] = {
      {"a/IMG_1.JPG", "a/IMG_1.JPG", true},
      {"a/IMG_1.JPG", "a/IMG_1_001.JPG", true},
      {"a/IMG_1.JPG", "a/IMG_1_100.JPG", true},
      {"a/IMG_1.JPG", "a/IMG_1_000.JPG", false},
      {"a/IMG_1.JPG", "a/IMG_1_101.JPG", false},
      {"a/IMG_1.JPG", "a/IMG_1_01.JPG", false},
      {"a/IMG_1.JPG", "a/IMG_1_0x1.JPG", false},
      {"a/IMG_1.JPG", "a/IMG_1_001.JPG.xmp", false},
      {"a/IMG_1.JPG", "b/IMG_1.JPG", false},
      {"a/IMG_1.JPG", "a/IMG_2.JPG", false},
      {"a/IMG_1_001.JPG", "a/IMG_1.JPG", false},  // a name's own numbers only
      {"a.d/x", "a.d/x_001", true},               // a dot in a directory never splits
      {"a/.profile", "a/_001.profile", true},
      // Names that a file system ignoring case or normalising may take for one.
      {"a/IMG_1.JPG", "A/img_1.jpg", true},
      {"a/IMG_1.JPG", "a/img_1_002.jpg", true},
      {"a/\xc3\x89.JPG", "a/\xc3\xa9.jpg", true},   // É and é
      {"a/\xc3\x89.JPG", "a/E\xcc\x81.JPG", true},  // É, precomposed and decomposed
      {"a/\xff.JPG", "a/\xff.jpg", true},           // not UTF-8: bytes, ASCII case aside
      {"a/\xff.JPG", "a/\xfe.JPG", false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(mayExamine(r.dest, r.name), r.examined) << r.dest << " / " << r.name;
  }
}

}  // namespace
}  // namespace zarn
