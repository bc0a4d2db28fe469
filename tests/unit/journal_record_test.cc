/*
 * Round-trips journal records through encode and decode in memory and pins the JSON text that
 * their lines take. recordsWith builds one list of records around a given path; the round-trip
 * test runs it over each awkward path, the cut test over a single path that is not UTF-8. The
 * other record tests go one way: fixed records against expected text, or hand-written lines into
 * decode. The last two tests cover the helpers for Base64, UTF-8 repair, run ids and times.
 */
#include "journal/record.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal/json.h"

namespace zarn {
namespace {

using namespace std::string_literals;

// Paths that JSON text cannot carry as they are, or only with escapes.
const std::vector<std::string> kAwkwardPaths = {
    "/archive/2024/03/IMG_0001.JPG",
    "/a/\"quoted\" name.jpg",
    "/back\\slash\\\\.jpg",
    "/new\nline\r\n.jpg",
    "/tab\tand\x01\x1f\x7f controls.jpg",
    "/nul\0inside.jpg"s,
    "/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x93\xb7.jpg",
    "/latin1 caf\xe9.jpg",          // not UTF-8
    "/lone \xc3 lead.jpg",          // cut sequence
    "/overlong \xc0\xaf.jpg",       // overlong '/'
    "/surrogate \xed\xa0\x80.jpg",  // UTF-8 of U+D800
    "\xff\xfe\xfd",                 // nothing but bad bytes (3: no padding)
    "\xff\xfe",                     // one '='
    "\xff",                         // two '='
    "",
};

// Each n shifts all five fields, so identities swapped between src and dst show up as a mismatch.
// The mtime is far above 2^53: doubles of that size lie 256 apart, so a parser that went through a
// double would lose the last digits. The ctime is negative to cover times before 1970, for n = 1
// it is -1'000'000'001.
recordedIdentity someIdentity(int n) {
  return recordedIdentity{.device = static_cast<dev_t>(2049 + n),
                          .inode = static_cast<ino_t>(1234567 + n),
                          .size = 4096 + n,
                          .mtime = 1'700'000'000'123'456'789 + n,
                          .ctime = -1'000'000'000 - n};
}

// The path goes into sources, destinations and reasons alike, so one awkward path tests each of
// those places. Optional fields appear both set and empty, and counts include zero and -1. A
// failed file record carries a reason and no destination identity, while the other actions carry
// an identity and an empty reason; decode refuses lines that break this pairing.
std::vector<journalRecord> recordsWith(const std::string& path) {
  // Sixty-four hex digits are the full length of a SHA-256; decode refuses a shorter one such as
  // "abc".
  const std::string sha(64, 'a');
  return {
      runRecord{.run = "20261231T165057Z-4242-9f3a0c1d",
                .time = "2026-12-31T17:50:57.123+01:00",
                .version = "0.1.0",
                .source = path,
                .destination = "/archive/%YR/%mmmR \"x\"",
                .move = true,
                .dryRun = false,
                .knobs = {{"ZARN_JOBS", "4"}, {"ZARN_UNDATED", path.empty() ? "skip" : "/u/%YR\\"}}},
      runRecord{.run = "r", .time = "t", .version = "0.1.0", .source = path, .destination = "", .knobs = {}},
      endRecord{.run = "r",
                .time = "2026-12-31T18:00:00.000+01:00",
                .account = {{"transferred", 3}, {"alreadyThere", 0}, {"failed", -1}},
                .interrupted = true},
      endRecord{.run = "r", .time = "t", .account = {}, .interrupted = false},
      dirRecord{.run = "r", .path = path},
      fileRecord{.run = "r",
                 .action = fileAction::copy,
                 .src = {path, someIdentity(0)},
                 .dst = {path + "/dst", someIdentity(1)},
                 .reason = {},
                 .sha256 = sha,
                 .family = 7,
                 .recorded = 1'700'000'002'000'000'000},
      fileRecord{.run = "r",
                 .action = fileAction::move,
                 .src = {path, someIdentity(2)},
                 .dst = {"d", someIdentity(3)},
                 .reason = {},
                 .sha256 = std::nullopt,
                 .family = std::nullopt,
                 .recorded = 0},
      fileRecord{.run = "r",
                 .action = fileAction::exists,
                 .src = {"s", someIdentity(4)},
                 .dst = {path, someIdentity(5)},
                 .reason = {},
                 .sha256 = sha,
                 .family = 0,
                 .recorded = 5},
      fileRecord{.run = "r",
                 .action = fileAction::failed,
                 .src = {path, someIdentity(6)},
                 .dst = {path, std::nullopt},
                 .reason = "rename " + path + ": file exists",
                 .sha256 = std::nullopt,
                 .family = std::nullopt,
                 .recorded = 6},
      hashRecord{.dst = {path, someIdentity(7)}, .sha256 = sha, .recorded = 8},
      undoRecord{.run = "r", .of = 123456, .state = undoState::begin, .reason = {}},
      undoRecord{.run = "r", .of = 0, .state = undoState::done, .reason = {}},
      undoRecord{.run = "r", .of = 1, .state = undoState::kept, .reason = path + " exists"},
      planRecord{.run = "r",
                 .members = {{{path, someIdentity(8)}, path + "/IMG_1_001.jpg"},
                             {{"s.xmp", someIdentity(9)}, "d/IMG_1_001.xmp"}}},
  };
}

// The loop runs over the product of paths and records, so both traces are needed to tell which
// pair failed.
TEST(JournalRecordTest, EveryRecordTypeRoundTripsWithAwkwardPaths) {
  for (const std::string& path : kAwkwardPaths) {
    SCOPED_TRACE(testing::PrintToString(path));
    for (const journalRecord& record : recordsWith(path)) {
      const std::string line = encode(record);
      SCOPED_TRACE(line);
      ASSERT_TRUE(line.ends_with('\n'));
      // The reader splits the journal at line breaks, so a break inside a path has to be escaped.
      // For "/new\nline\r\n.jpg" the sole raw break is still the one that ends the record.
      EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
      EXPECT_TRUE(isValidUtf8(line));
      // decode takes a line without its break, so the last byte is taken off first.
      const auto back = decode(std::string_view(line).substr(0, line.size() - 1));
      // Has to be an ASSERT, because *back below may not be read when decode gave nothing.
      ASSERT_TRUE(back.has_value());
      journalRecord expected = record;
      // A reason is a text for people: what is not UTF-8 in it becomes U+FFFD.
      if (auto* file = std::get_if<fileRecord>(&expected)) {
        // With the path "\xff" the reason "rename \xff: file exists" comes back with U+FFFD in
        // place of the byte, while src.path must still be the byte itself. Paths are exact;
        // reasons are not.
        file->reason = toValidUtf8(file->reason);
      } else if (auto* undo = std::get_if<undoRecord>(&expected)) {
        undo->reason = toValidUtf8(undo->reason);
      }
      EXPECT_EQ(*back, expected);
    }
  }
}

// The choice is made for the path as a whole: one bad byte turns all of it into Base64.
// "/caf\xe9.jpg" is nine bytes and so gives twelve characters with no padding, while the single
// byte 0xff gives "/w==".
TEST(JournalRecordTest, APathIsTextWhenItIsUtf8AndBase64WhenNot) {
  const struct {
    std::string path;
    std::string json;
  } cases[] = {
      {"/caf\xc3\xa9.jpg", "\"path\":\"/caf\xc3\xa9.jpg\""},
      {"/a\"b\\c\nd\x01", R"("path":"/a\"b\\c\nd\u0001")"},
      {"/caf\xe9.jpg", R"("path":{"b64":"L2NhZukuanBn"})"},
      {"\xff", R"("path":{"b64":"/w=="})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Searches for the member alone, so this test does not depend on what surrounds it in the
    // line.
    EXPECT_NE(encode(dirRecord{.run = "r", .path = c.path}).find(c.json), std::string::npos)
        << encode(dirRecord{.run = "r", .path = c.path});
  }
}

// Compares the whole line, so member order, the lack of spaces and the closing line break are all
// pinned. A change to encode that alters any of them fails here even if decode still reads the
// result.
TEST(JournalRecordTest, AFileRecordIsWrittenInTheDocumentedForm) {
  const fileRecord record{.run = "R",
                          .action = fileAction::copy,
                          .src = {"/s/a.jpg", recordedIdentity{1, 2, 3, 4, 5}},
                          .dst = {"/d/a.jpg", recordedIdentity{6, 7, 3, 8, 9}},
                          .reason = {},
                          .sha256 = std::string(64, 'f'),
                          .family = 2,
                          .recorded = 10};
  EXPECT_EQ(encode(record), R"({"record":"file","run":"R","action":"copy",)"
                            R"("src":{"path":"/s/a.jpg","dev":1,"ino":2,"size":3,"mtime":4,"ctime":5},)"
                            R"("dst":{"path":"/d/a.jpg","dev":6,"ino":7,"size":3,"mtime":8,"ctime":9},)"
                            R"("sha256":")" +
                                std::string(64, 'f') + R"(","family":2,"recorded":10})" + "\n");
  // The copy keeps the destination identity of the original, yet the expected text has a reason
  // where the identity would be. The action decides which of the two is written.
  fileRecord failed = record;
  failed.action = fileAction::failed;
  failed.reason = "no space";
  failed.sha256.reset();
  // Empty optional fields are left out and not written as null, which is why "recorded" follows
  // directly on dst in the expected text.
  failed.family.reset();
  EXPECT_NE(encode(failed).find(R"("dst":{"path":"/d/a.jpg","reason":"no space"},"recorded")"),
            std::string::npos)
      << encode(failed);
}

TEST(JournalRecordTest, EveryCutOfARecordIsNoRecord) {
  // What a crash mid-write leaves: any prefix of the line.
  for (const journalRecord& record : recordsWith("/caf\xe9/a \"b\".jpg")) {
    const std::string line = encode(record);
    // Stops one short of the record without its break, because that text is complete and does
    // decode. For a line of 50 bytes n runs from 0 to 48; 49 bytes would be the whole record. Each
    // shorter cut lacks at least the closing brace.
    for (std::size_t n = 0; n + 1 < line.size(); ++n) {
      SCOPED_TRACE(line.substr(0, n));
      EXPECT_FALSE(decode(std::string_view(line).substr(0, n)).has_value());
    }
  }
}

TEST(JournalRecordTest, ForeignAndMalformedLinesAreNoRecords) {
  const std::string sha(64, '0');
  // Most lines are a small step away from a good record, so that one rule is tested at a time: a
  // wrong type, a member missing or given twice, trailing text, a raw control character.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit number holds. "/x==" would give
  // 0xff too, but its unused low bits are not zero.
  const char* const lines[] = {
      "",
      "hello",
      "[]",
      "{}",
      R"({"record":"file"})",
      R"({"record":"later","run":"r"})",
      R"({"record":"dir","run":"r","path":1})",
      R"({"record":"dir","run":"r"})",
      R"({"record":"dir","run":"r","path":"a","path":"b"})",
      R"({"record":"dir","run":"r","path":{"b64":"not base64"}})",
      R"({"record":"dir","run":"r","path":{"b64":"/w="}})",
      R"({"record":"dir","run":"r","path":{"b64":"/x=="}})",  // not the one encoding of 0xff
      R"({"record":"dir","run":"r","path":"a"} x)",
      R"({"record":"dir","run":"r","path":"a",})",
      R"({"record":"dir","run":"r","path":"\ud800"})",
      R"({"record":"dir","run":"r","path":"\x"})",
      "{\"record\":\"dir\",\"run\":\"r\",\"path\":\"caf\xe9\"}",
      "{\"record\":\"dir\",\"run\":\"r\",\"path\":\"a\nb\"}",
      R"({"record":"undo","run":"r","of":1.5,"state":"done"})",
      R"({"record":"undo","run":"r","of":01,"state":"done"})",
      R"({"record":"undo","run":"r","of":9223372036854775808,"state":"done"})",
      R"({"record":"undo","run":"r","of":1,"state":"finished"})",
      R"({"record":"end","run":"r","time":"t","account":{"a":"1"},"interrupted":false})",
      R"({"record":"run","run":"r","time":"t","version":"v","source":"s","destination":"d","move":1,"dryRun":false,"knobs":{}})",
      R"({"record":"hash","dst":{"path":"p","dev":1,"ino":2,"size":3,"mtime":4,"ctime":5},"sha256":"abc","recorded":1})",
      R"({"record":"file","run":"r","action":"copy","src":{"path":"s","dev":1,"ino":2,"size":3,"mtime":4,"ctime":5},"dst":{"path":"d"},"recorded":1})",
      R"({"record":"file","run":"r","action":"failed","src":{"path":"s","dev":1,"ino":2,"size":3,"mtime":4,"ctime":5},"dst":{"path":"d"},"recorded":1})",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(decode(line).has_value());
  }
}

TEST(JournalRecordTest, TheParserTakesEveryEscapeAndUnknownMembers) {
  const struct {
    const char* line;
    // A std::string and not a char pointer, because one expected path ends in a NUL byte that has
    // to count.
    std::string path;
  } cases[] = {
      {R"({"record":"dir","run":"r","path":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t"},
      {R"({"record":"dir","run":"r","path":"\u00e9\u65e5\ud83d\udcf7\u0000"})",
       "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x93\xb7"s + '\0'},
      {R"( { "record" : "dir" , "run":"r", "later":[1,{"a":null},true], "path" : "p" } )", "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto record = decode(c.line);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(std::get<dirRecord>(*record).path, c.path);
  }
}

TEST(JournalRecordTest, Base64RoundTripsEveryLength) {
  std::string bytes;
  // The bytes grow by one per turn, so lengths 0 to 299 pass through all three padding cases. As
  // 37 is odd, 256 turns in a row push each byte value once.
  for (int n = 0; n < 300; ++n) {
    SCOPED_TRACE(n);
    const std::string encoded = base64Encode(bytes);
    EXPECT_EQ(encoded.size() % 4, 0U);
    EXPECT_EQ(base64Decode(encoded), bytes);
    bytes.push_back(static_cast<char>(n * 37));
  }
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  // The literals are split because a hex escape takes in every hex digit after it, and b is one.
  // The lone 0xe9 becomes U+FFFD, the bytes ef bf bd, and the valid sequence after it stays.
  EXPECT_EQ(toValidUtf8("a\xe9"
                        "b\xc3\xa9"),
            "a\xef\xbf\xbd"
            "b\xc3\xa9");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  // These are a missing pad, a pad too many, a single digit (six bits, less than a byte), a pad in
  // the middle, a space and a foreign character.
  for (const char* bad : {"Zm9", "Zm9v=", "Z===", "Zm=v", "Zm9v YmFy", "Zm!v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64Decode(bad).has_value());
  }
}

TEST(JournalRecordTest, RunIdsDifferAndTimesCarryTheirOffset) {
  // Both ids can fall in the same second, so the time in them is not enough to tell them apart.
  EXPECT_NE(newRunId(), newRunId());
  EXPECT_TRUE(testing::internal::RE::FullMatch(newRunId(), "[0-9]{8}T[0-9]{6}Z-[0-9]+-[0-9a-f]{8}"))
      << newRunId();
  // The tests run with TZ=UTC.
  EXPECT_EQ(isoTime({.tv_sec = 1'798'739'457, .tv_nsec = 123'999'999}), "2026-12-31T17:50:57.123+00:00");
}

}  // namespace
}  // namespace zarn
