/*
 * Turns journal records into single lines of JSON and back. encode picks the encodeRecord overload
 * for the kind held in the variant and adds the newline; decode parses a line, reads its "record"
 * member and hands the tree to that kind's decoder, which gives none when a required member is
 * missing or of the wrong type. File objects go out through fileJson and come back through fileOf,
 * so a change to member names or to what is optional must be made on both sides. The remaining
 * functions compare a recorded identity with a file's present state and build run ids and time
 * texts.
 */
#include "journal/record.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>

#include "journal/base64.h"
#include "journal/json.h"

namespace zarn {

namespace {

// The value is built in a string of its own, which callers insert with raw(), since it is already
// complete JSON and must not be quoted again.
void appendPath(std::string& out, std::string_view path) {
  appendJsonBytes(out, path);
}

// A file object; a failure's destination has its path and reason only.
std::string fileJson(const recordedFile& file, const std::string* reason) {
  std::string path;
  appendPath(path, file.path);
  std::string out;
  jsonObjectWriter object(out);
  object.raw("path", path);
  // A reason suppresses the identity even when the file has one, which is the form fileOf expects
  // when withIdentity is false.
  if (file.identity && reason == nullptr) {
    const recordedIdentity& id = *file.identity;
    // Device and inode numbers are unsigned, while the journal's integers are signed 64-bit. A
    // value above the signed range is written as a negative number, and the opposite cast in
    // fileOf restores it.
    object.integer("dev", static_cast<std::int64_t>(id.device))
        .integer("ino", static_cast<std::int64_t>(id.inode))
        .integer("size", id.size)
        .integer("mtime", id.mtime)
        .integer("ctime", id.ctime);
  }
  if (reason != nullptr) {
    object.string("reason", *reason);
  }
  object.end();
  return out;
}

std::string encodeRecord(const runRecord& r) {
  // The nested object is finished in its own string before the outer one starts, then goes in
  // whole. The knobs keep the vector's order, which decodeRun restores, so a decoded record
  // compares equal to the encoded one.
  std::string knobs;
  jsonObjectWriter knobObject(knobs);
  for (const auto& [name, value] : r.knobs) {
    knobObject.bytes(name, value);
  }
  knobObject.end();
  std::string source;
  appendPath(source, r.source);
  std::string out;
  jsonObjectWriter(out)
      .string("record", "run")
      .string("run", r.run)
      .string("time", r.time)
      .string("version", r.version)
      .raw("source", source)
      .bytes("destination", r.destination)
      .boolean("move", r.move)
      .boolean("dryRun", r.dryRun)
      .raw("knobs", knobs)
      .end();
  return out;
}

std::string encodeRecord(const endRecord& r) {
  std::string account;
  jsonObjectWriter accountObject(account);
  // Categories are written in the vector's order, and decodeEnd reads them back in that order.
  for (const auto& [name, count] : r.account) {
    accountObject.integer(name, count);
  }
  accountObject.end();
  std::string out;
  jsonObjectWriter(out)
      .string("record", "end")
      .string("run", r.run)
      .string("time", r.time)
      .raw("account", account)
      .boolean("interrupted", r.interrupted)
      .end();
  return out;
}

std::string encodeRecord(const dirRecord& r) {
  std::string path;
  appendPath(path, r.path);
  std::string out;
  jsonObjectWriter(out).string("record", "dir").string("run", r.run).raw("path", path).end();
  return out;
}

std::string encodeRecord(const fileRecord& r) {
  std::string out;
  jsonObjectWriter object(out);
  // The reason is passed for a failure alone. It then lands inside "dst", not at the top level,
  // and takes the place of the destination's identity; decodeFile looks for it there.
  object.string("record", "file")
      .string("run", r.run)
      .string("action", actionName(r.action))
      .raw("src", fileJson(r.src, nullptr))
      .raw("dst", fileJson(r.dst, r.action == fileAction::failed ? &r.reason : nullptr));
  // An unset optional is left out, not written as null: decodeFile takes absence as unset, but
  // refuses the whole record when the member is present with another type.
  if (r.sha256) {
    object.string("sha256", *r.sha256);
  }
  if (r.family) {
    object.integer("family", *r.family);
  }
  object.integer("recorded", r.recorded).end();
  return out;
}

std::string encodeRecord(const hashRecord& r) {
  std::string out;
  jsonObjectWriter(out)
      .string("record", "hash")
      .raw("dst", fileJson(r.dst, nullptr))
      .string("sha256", r.sha256)
      .integer("recorded", r.recorded)
      .end();
  return out;
}

// A plan needs at least one member to be read back: an empty one encodes as [], which decodePlan
// turns down.
std::string encodeRecord(const planRecord& r) {
  std::string members = "[";
  for (const plannedMember& member : r.members) {
    // The text starts as "[", so its size is 1 just for the first member, which gets no comma;
    // each later one finds a longer text and is preceded by one, as in [{…},{…}].
    if (members.size() > 1) {
      members.push_back(',');
    }
    std::string dst;
    appendPath(dst, member.dst);
    // This writer appends straight to the array text, so the object follows the bracket or comma
    // just written.
    jsonObjectWriter(members).raw("src", fileJson(member.src, nullptr)).raw("dst", dst).end();
  }
  members.push_back(']');
  std::string out;
  jsonObjectWriter(out).string("record", "plan").string("run", r.run).raw("members", members).end();
  return out;
}

std::string encodeRecord(const undoRecord& r) {
  std::string out;
  jsonObjectWriter object(out);
  object.string("record", "undo")
      .string("run", r.run)
      .integer("of", r.of)
      .string("state", stateName(r.state));
  // An empty reason is left out, and decodeUndo leaves the field empty when the member is absent,
  // so both sides agree.
  if (!r.reason.empty()) {
    object.string("reason", r.reason);
  }
  object.end();
  return out;
}

// Field readers: each fails (none) when the member is missing or of another
// type. The tree is the decoder's own, so a text is moved out of it.
std::optional<std::string> textOf(jsonValue& object, std::string_view key) {
  jsonValue* v = object.find(key);
  if (v == nullptr || v->type != jsonValue::kind::string) {
    return std::nullopt;
  }
  // The move leaves the tree's string in an unspecified state, so a decoder may read each text
  // member just once.
  return std::move(v->text);
}

std::optional<std::int64_t> integerOf(jsonValue& object, std::string_view key) {
  jsonValue* v = object.find(key);
  if (v == nullptr || v->type != jsonValue::kind::integer) {
    return std::nullopt;
  }
  return v->integer;
}

std::optional<bool> booleanOf(jsonValue& object, std::string_view key) {
  jsonValue* v = object.find(key);
  if (v == nullptr || v->type != jsonValue::kind::boolean) {
    return std::nullopt;
  }
  return v->boolean;
}

std::optional<std::string> pathOf(jsonValue& object, std::string_view key) {
  jsonValue* v = object.find(key);
  if (v == nullptr) {
    return std::nullopt;
  }
  // A path that was valid UTF-8 is a plain string and is taken as it is; any other type goes to
  // bytesOf, which reads the base64 form or gives none.
  if (v->type == jsonValue::kind::string) {
    return std::move(v->text);
  }
  return bytesOf(*v);
}

// A file object; withIdentity says whether it must carry one (a failure's
// destination carries none).
std::optional<recordedFile> fileOf(jsonValue& object, std::string_view key, bool withIdentity) {
  jsonValue* v = object.find(key);
  if (v == nullptr || v->type != jsonValue::kind::object) {
    return std::nullopt;
  }
  recordedFile file;
  auto path = pathOf(*v, "path");
  if (!path) {
    return std::nullopt;
  }
  file.path = std::move(*path);
  // With no identity asked for, identity members that happen to be present are passed over, not
  // refused.
  if (!withIdentity) {
    return file;
  }
  auto dev = integerOf(*v, "dev");
  auto ino = integerOf(*v, "ino");
  auto size = integerOf(*v, "size");
  auto mtime = integerOf(*v, "mtime");
  auto ctime = integerOf(*v, "ctime");
  // The identity is all or nothing: with one number missing it could not be compared with a file,
  // so the whole object fails.
  if (!dev || !ino || !size || !mtime || !ctime) {
    return std::nullopt;
  }
  file.identity = recordedIdentity{.device = static_cast<dev_t>(*dev),
                                   .inode = static_cast<ino_t>(*ino),
                                   .size = static_cast<off_t>(*size),
                                   .mtime = *mtime,
                                   .ctime = *ctime};
  return file;
}

// Upper-case digits are refused so that a hash has a single spelling; RunJournal::duplicateOf
// compares hashes as plain strings.
bool isSha256Hex(std::string_view text) {
  if (text.size() != 64) {
    return false;
  }
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::optional<journalRecord> decodeRun(jsonValue& v) {
  runRecord r;
  auto run = textOf(v, "run");
  auto time = textOf(v, "time");
  auto version = textOf(v, "version");
  auto source = pathOf(v, "source");
  auto destination = pathOf(v, "destination");
  auto move = booleanOf(v, "move");
  auto dryRun = booleanOf(v, "dryRun");
  const jsonValue* knobs = v.find("knobs");
  if (!run || !time || !version || !source || !destination || !move || !dryRun || knobs == nullptr ||
      knobs->type != jsonValue::kind::object) {
    return std::nullopt;
  }
  // keys and items run in parallel: keys[i] names items[i]. One value that is not a byte string
  // rejects the whole run record, not just that knob.
  for (std::size_t i = 0; i < knobs->keys.size(); ++i) {
    auto bytes = bytesOf(knobs->items[i]);
    if (!bytes) {
      return std::nullopt;
    }
    r.knobs.emplace_back(knobs->keys[i], std::move(*bytes));
  }
  r.run = std::move(*run);
  r.time = std::move(*time);
  r.version = std::move(*version);
  r.source = std::move(*source);
  r.destination = std::move(*destination);
  r.move = *move;
  r.dryRun = *dryRun;
  return r;
}

std::optional<journalRecord> decodeEnd(jsonValue& v) {
  endRecord r;
  auto run = textOf(v, "run");
  auto time = textOf(v, "time");
  auto interrupted = booleanOf(v, "interrupted");
  const jsonValue* account = v.find("account");
  if (!run || !time || !interrupted || account == nullptr || account->type != jsonValue::kind::object) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < account->keys.size(); ++i) {
    if (account->items[i].type != jsonValue::kind::integer) {
      return std::nullopt;
    }
    r.account.emplace_back(account->keys[i], account->items[i].integer);
  }
  r.run = std::move(*run);
  r.time = std::move(*time);
  r.interrupted = *interrupted;
  return r;
}

std::optional<journalRecord> decodeDir(jsonValue& v) {
  auto run = textOf(v, "run");
  auto path = pathOf(v, "path");
  if (!run || !path) {
    return std::nullopt;
  }
  return dirRecord{.run = std::move(*run), .path = std::move(*path)};
}

std::optional<journalRecord> decodePlan(jsonValue& v) {
  auto run = textOf(v, "run");
  jsonValue* members = v.find("members");
  // An empty member list is refused along with a missing one, so a decoded plan has at least one
  // member.
  if (!run || members == nullptr || members->type != jsonValue::kind::array || members->items.empty()) {
    return std::nullopt;
  }
  planRecord r{.run = std::move(*run), .members = {}};
  for (jsonValue& member : members->items) {
    if (member.type != jsonValue::kind::object) {
      return std::nullopt;
    }
    auto src = fileOf(member, "src", true);
    auto dst = pathOf(member, "dst");
    if (!src || !dst) {
      return std::nullopt;
    }
    r.members.push_back(plannedMember{std::move(*src), std::move(*dst)});
  }
  return r;
}

// Searches the enumerators by the names that actionName gives them, so the spelling lives in one
// place. A new action must be added to this list too, or its records will not decode.
std::optional<fileAction> actionOf(std::string_view name) {
  for (fileAction a : {fileAction::copy, fileAction::move, fileAction::exists, fileAction::failed}) {
    if (actionName(a) == name) {
      return a;
    }
  }
  return std::nullopt;
}

std::optional<journalRecord> decodeFile(jsonValue& v) {
  fileRecord r;
  auto run = textOf(v, "run");
  auto actionText = textOf(v, "action");
  // A missing action and an unknown one both end as none here and fail in the same check below.
  auto action = actionText ? actionOf(*actionText) : std::nullopt;
  if (!run || !action) {
    return std::nullopt;
  }
  auto src = fileOf(v, "src", true);
  // For a failure the destination is read without an identity; for the other three actions a
  // missing identity fails the record.
  auto dst = fileOf(v, "dst", *action != fileAction::failed);
  auto recorded = integerOf(v, "recorded");
  if (!src || !dst || !recorded) {
    return std::nullopt;
  }
  if (*action == fileAction::failed) {
    // fileOf has already succeeded for "dst", so find cannot return null here. It moved out the
    // path alone, and the reason is still in the tree.
    auto reason = textOf(*v.find("dst"), "reason");
    if (!reason) {
      return std::nullopt;
    }
    r.reason = std::move(*reason);
  }
  // Presence is tested apart from the value, so that a malformed hash rejects the record instead
  // of passing for one that was never taken. "family" below follows the same rule.
  if (v.find("sha256") != nullptr) {
    auto sha = textOf(v, "sha256");
    if (!sha || !isSha256Hex(*sha)) {
      return std::nullopt;
    }
    r.sha256 = std::move(*sha);
  }
  if (v.find("family") != nullptr) {
    auto family = integerOf(v, "family");
    if (!family) {
      return std::nullopt;
    }
    r.family = *family;
  }
  r.run = std::move(*run);
  r.action = *action;
  r.src = std::move(*src);
  r.dst = std::move(*dst);
  r.recorded = *recorded;
  return r;
}

std::optional<journalRecord> decodeHash(jsonValue& v) {
  auto dst = fileOf(v, "dst", true);
  auto sha = textOf(v, "sha256");
  auto recorded = integerOf(v, "recorded");
  if (!dst || !sha || !isSha256Hex(*sha) || !recorded) {
    return std::nullopt;
  }
  return hashRecord{.dst = std::move(*dst), .sha256 = std::move(*sha), .recorded = *recorded};
}

std::optional<journalRecord> decodeUndo(jsonValue& v) {
  auto run = textOf(v, "run");
  auto of = integerOf(v, "of");
  auto stateText = textOf(v, "state");
  if (!run || !of || !stateText) {
    return std::nullopt;
  }
  undoRecord r{.run = std::move(*run), .of = *of, .state = undoState::begin, .reason = {}};
  // These literals must match the names stateName gives, since encodeRecord writes those; a new
  // state needs a branch here as well.
  if (*stateText == "begin") {
    r.state = undoState::begin;
  } else if (*stateText == "done") {
    r.state = undoState::done;
  } else if (*stateText == "kept") {
    r.state = undoState::kept;
  } else {
    return std::nullopt;
  }
  if (v.find("reason") != nullptr) {
    auto reason = textOf(v, "reason");
    if (!reason) {
      return std::nullopt;
    }
    r.reason = std::move(*reason);
  }
  return r;
}

}  // namespace

recordedIdentity recordedIdentity::of(const FileIdentity& identity) {
  return recordedIdentity{.device = identity.device,
                          .inode = identity.inode,
                          .size = identity.size,
                          .mtime = nanosecondsOf(identity.modified),
                          .ctime = nanosecondsOf(identity.changed)};
}

// An identity does not hold the kind of file, so that is checked on the present state first:
// anything but a regular file fails. The comparison then covers all five fields, so a change to
// the change time alone is enough for a mismatch.
bool recordedIdentity::matches(const FileIdentity& now) const {
  return S_ISREG(now.kind) && *this == of(now);
}

std::int64_t nanosecondsOf(const struct timespec& time) {
  // The cast comes before the multiplication so that the product is computed in 64 bits. One
  // second and 500 nanoseconds give 1000000500; a time before the epoch works too, as -1 s with
  // 999999999 ns gives -1.
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::string_view actionName(fileAction action) {
  switch (action) {
    case fileAction::copy:
      return "copy";
    case fileAction::move:
      return "move";
    case fileAction::exists:
      return "exists";
    case fileAction::failed:
      return "failed";
  }
  // Reached just for a value outside the enumerators. actionOf tries the four named ones, so this
  // empty text matches no action when read.
  return "";
}

std::string_view stateName(undoState state) {
  switch (state) {
    case undoState::begin:
      return "begin";
    case undoState::done:
      return "done";
    case undoState::kept:
      return "kept";
  }
  return "";
}

std::string encode(const journalRecord& record) {
  // Overload resolution picks the encoder for the kind held. A kind added to the variant does not
  // compile until it has an encodeRecord, but nothing forces the matching branch in decode:
  // without it such lines read back as none.
  std::string line = std::visit([](const auto& r) { return encodeRecord(r); }, record);
  line.push_back('\n');
  return line;
}

std::optional<journalRecord> decode(std::string_view line) {
  auto value = parseJson(line);
  if (!value || value->type != jsonValue::kind::object) {
    return std::nullopt;
  }
  // This moves the kind out of the tree, so the decoders below must not read "record" again.
  auto kind = textOf(*value, "record");
  if (!kind) {
    return std::nullopt;
  }
  if (*kind == "file") {
    return decodeFile(*value);
  }
  if (*kind == "hash") {
    return decodeHash(*value);
  }
  if (*kind == "undo") {
    return decodeUndo(*value);
  }
  if (*kind == "dir") {
    return decodeDir(*value);
  }
  if (*kind == "plan") {
    return decodePlan(*value);
  }
  if (*kind == "run") {
    return decodeRun(*value);
  }
  if (*kind == "end") {
    return decodeEnd(*value);
  }
  // An unknown kind gives the same answer as a torn line, so a caller cannot tell the two apart.
  return std::nullopt;
}

std::string newRunId() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc {};
  ::gmtime_r(&now.tv_sec, &utc);
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y%m%dT%H%M%SZ", &utc);
  std::uint32_t random = 0;
  // Both an error (-1) and a short read differ from the full four bytes and lead to the fallback.
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // Without random bits the nanoseconds still tell two runs of one process apart.
    random = static_cast<std::uint32_t>(now.tv_nsec);
  }
  std::array<char, 16> hex{};
  // Padded to eight digits so that ids keep their form: 0x2a becomes "0000002a". With the
  // terminator that is nine bytes of the sixteen.
  std::snprintf(hex.data(), hex.size(), "%08x", random);
  return std::string(stamp.data()) + "-" + std::to_string(::getpid()) + "-" + hex.data();
}

std::string isoTime(const struct timespec& time) {
  struct tm local {};
  ::localtime_r(&time.tv_sec, &local);
  std::array<char, 40> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y-%m-%dT%H:%M:%S", &local);
  // Seconds east of UTC, daylight saving included, for this very time and not for the present.
  const long offset = local.tm_gmtoff;
  // The sign is taken off before dividing, so that it appears once, in front of the hours. An
  // offset of -12600 s gives 12600 / 3600 = 3 hours and 210 % 60 = 30 minutes, written "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  const auto twoDigits = [](long n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  // Cut off, not rounded: 123999999 ns is 123 ms, so the value stays below 1000 and never carries
  // into the seconds.
  const long millis = time.tv_nsec / 1'000'000;
  // Milliseconds need three digits, and twoDigits pads to two, so one more zero goes in front
  // below 100: 7 becomes "007", 45 becomes "045" and 123 stays as it is.
  return std::string(stamp.data()) + "." + (millis < 100 ? "0" : "") + twoDigits(millis) +
         (offset < 0 ? "-" : "+") + twoDigits(magnitude / 3600) + ":" + twoDigits(magnitude / 60 % 60);
}

std::string isoTimeNow() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return isoTime(now);
}

}  // namespace zarn
