// Placement: a destination that does not exist is taken as it is, after one
// stat and without reading anything. Otherwise contents are compared by their
// SHA-256: the source's checksum is computed once and matched against dest,
// then against dest's numbered siblings _001 to _100 (named in front of the
// extension). The first missing name wins, even if a later one holds identical
// content. Candidates that cannot be examined count as taken. A file is placed
// as a family of one: a family takes the first number at which every member
// fits. Nothing is created or reserved here; a runner writes the files
// afterwards.
#include "naming/unique_path.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>

#include "util/fd.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/strings.h"
#include "util/unicode.h"

namespace zarn {

namespace {

constexpr int kMaxCandidates = 100;

// Large enough that the read calls cost little beside the digest, small enough
// to stay in the CPU's cache between the copy out of the page cache and the hash.
constexpr std::size_t kChunkSize = std::size_t{256} * 1024;

struct mdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using mdCtxPtr = std::unique_ptr<EVP_MD_CTX, mdCtxFree>;

Error digestFailure() {
  return Error::make("sha-256 digest failed");
}

// The checksum of the file at path, for dest and its numbered siblings.
Result<std::string> checksumOfPath(const std::string& path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  return calculateChecksum(*fd, path);
}

// "base_NNN.ext": the counter in three digits in front of the extension of the
// last element, so a dot in a directory name never splits.
std::string candidateName(std::string_view base, int counter, std::string_view ext) {
  const char digits[] = {static_cast<char>('0' + counter / 100 % 10),
                         static_cast<char>('0' + counter / 10 % 10), static_cast<char>('0' + counter % 10)};
  return strCat(base, "_", std::string_view(digits, sizeof digits), ext);
}

// What a family member's name at one index holds for it.
enum class nameState { free, identical, taken };

// A member's source checksum, computed when first needed and kept.
class lazyChecksum {
 public:
  explicit lazyChecksum(const familyMember& member) : member_(member) {}
  Result<std::string> get() {
    if (!value_) {
      auto hash = calculateChecksum(member_.fd, member_.src);
      if (!hash) {
        return std::unexpected(Error::wrap(strCat("failed to checksum ", member_.src), hash.error()));
      }
      value_ = std::move(*hash);
    }
    return *value_;
  }
  const std::optional<std::string>& computed() const { return value_; }

 private:
  const familyMember& member_;
  std::optional<std::string> value_;
};

// The state of `name` for a member; at the unnumbered index a name that
// cannot be examined is an error, at a numbered one it is taken.
Result<nameState> examineName(const std::string& name, lazyChecksum& source, bool numbered,
                              const takeBackName& takeBack) {
  if (auto st = statPath(name); !st) {
    if (st.error().is(std::errc::no_such_file_or_directory)) {
      return nameState::free;
    }
    if (!numbered) {
      return std::unexpected(Error::wrap(strCat("stat failed on dest ", name), st.error()));
    }
  } else if (const struct stat& there = *st; S_ISREG(there.st_mode) && there.st_size == 0 && takeBack(name)) {
    return nameState::free;
  }
  auto srcHash = source.get();
  if (!srcHash) {
    return std::unexpected(srcHash.error());
  }
  auto destHash = checksumOfPath(name);
  if (!destHash) {
    if (!numbered) {
      return std::unexpected(Error::wrap(strCat("failed to checksum ", name), destHash.error()));
    }
    return nameState::taken;
  }
  return *destHash == *srcHash ? nameState::identical : nameState::taken;
}

}  // namespace

Result<std::vector<placement>> getFamilyPaths(std::span<const familyMember> members,
                                              const takeBackName& takeBack) {
  std::vector<lazyChecksum> sources;
  sources.reserve(members.size());
  for (const familyMember& member : members) {
    sources.emplace_back(member);
  }
  std::vector<placement> found;
  for (int counter = 0; counter <= kMaxCandidates; ++counter) {
    bool fits = true;
    for (std::size_t i = 0; i < members.size() && fits; ++i) {
      const familyMember& member = members[i];
      std::string name =
          counter == 0 ? member.base + member.suffix : candidateName(member.base, counter, member.suffix);
      auto state = examineName(name, sources[i], counter != 0, takeBack);
      if (!state) {
        return std::unexpected(state.error());
      }
      fits = *state != nameState::taken;
      found.push_back(placement{
          std::move(name), *state == nameState::free ? placementStatus::free : placementStatus::identical});
    }
    if (fits) {
      break;
    }
    found.clear();  // none fits at this index
  }
  if (found.empty()) {
    for (const familyMember& member : members) {
      found.push_back(placement{member.base + member.suffix, placementStatus::overLimit});
    }
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    found[i].sourceSha256 = sources[i].computed();
  }
  return found;
}

Result<std::optional<std::vector<placement>>> getPlacementsAt(std::span<const familyMember> members,
                                                              std::span<const std::string> names,
                                                              const takeBackName& takeBack) {
  using placements = std::optional<std::vector<placement>>;
  if (names.size() != members.size()) {
    return placements();
  }
  std::vector<placement> found;
  for (std::size_t i = 0; i < members.size(); ++i) {
    lazyChecksum source(members[i]);
    auto state = examineName(names[i], source, /*numbered=*/true, takeBack);
    if (!state) {
      return std::unexpected(state.error());
    }
    if (*state == nameState::taken) {
      return placements();
    }
    found.push_back(placement{names[i],
                              *state == nameState::free ? placementStatus::free : placementStatus::identical,
                              source.computed()});
  }
  return placements(std::move(found));
}

// Compared as a file system that ignores case or normalises names would
// (exFAT, FAT, a case-folding ext4 directory): "A.JPG" may be "a.jpg" there.
bool mayExamine(std::string_view base, std::string_view suffix, std::string_view namePath) {
  const std::string folded[] = {foldForComparison(base), foldForComparison(suffix),
                                foldForComparison(namePath)};
  const std::string_view foldedBase = folded[0];
  const std::string_view foldedSuffix = folded[1];
  const std::string_view name = folded[2];
  if (name.size() == foldedBase.size() + foldedSuffix.size() && name.starts_with(foldedBase) &&
      name.ends_with(foldedSuffix)) {
    return true;
  }
  constexpr std::size_t kNumberLength = 4;  // "_NNN"
  if (name.size() != foldedBase.size() + kNumberLength + foldedSuffix.size() ||
      !name.starts_with(foldedBase) || !name.ends_with(foldedSuffix) || name[foldedBase.size()] != '_') {
    return false;
  }
  int counter = 0;
  for (char digit : name.substr(foldedBase.size() + 1, kNumberLength - 1)) {
    if (digit < '0' || digit > '9') {
      return false;
    }
    counter = counter * 10 + (digit - '0');
  }
  return counter >= 1 && counter <= kMaxCandidates;
}

bool mayExamine(std::string_view destPath, std::string_view namePath) {
  const std::string_view ext = extensionOf(destPath);
  return mayExamine(destPath.substr(0, destPath.size() - ext.size()), ext, namePath);
}

Result<placement> getUniquePath(const Fd& srcFd, const std::string& src, const std::string& dest,
                                const takeBackName& takeBack) {
  const std::string_view ext = extensionOf(dest);
  const familyMember alone{srcFd, src, dest.substr(0, dest.size() - ext.size()), std::string(ext)};
  auto found = getFamilyPaths(std::span(&alone, 1), takeBack);
  if (!found) {
    return std::unexpected(found.error());
  }
  return std::move(found->front());
}

Result<std::string> calculateChecksum(const Fd& fd, const std::string& path) {
  // Only advice: a failure changes nothing but the read-ahead.
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  mdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(digestFailure());
  }
  // One buffer per thread, reused by every call: placement may checksum up to
  // 102 files for one source.
  thread_local const std::unique_ptr<unsigned char[]> buffer =
      std::make_unique_for_overwrite<unsigned char[]>(kChunkSize);
  off_t offset = 0;
  for (;;) {
    auto n = readSomeAt(fd, path, buffer.get(), kChunkSize, offset);
    if (!n) {
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      break;
    }
    offset += static_cast<off_t>(*n);
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), *n) != 1) {
      return std::unexpected(digestFailure());
    }
  }

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestLength = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &digestLength) != 1) {
    return std::unexpected(digestFailure());
  }
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{2} * digestLength);
  for (unsigned int i = 0; i < digestLength; ++i) {
    hex.push_back(kHexDigits[digest[i] >> 4]);
    hex.push_back(kHexDigits[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace zarn
