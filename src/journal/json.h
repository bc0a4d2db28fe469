#pragma once

// The journal's own JSON: a writer of the few forms its records take and a
// strict parser of one line. Objects, strings (with every escape, \u pairs
// included), signed 64-bit integers, booleans, null and arrays; no floating
// point, no duplicate keys, nothing after the value but spaces. A string
// must be valid UTF-8, as JSON asks; bytes that are not are written by the
// records in another form (see record.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn {

// A parsed JSON value.
class jsonValue {
 public:
  enum class kind { null, boolean, integer, string, array, object };

  kind type = kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::string text;
  std::vector<jsonValue> items;   // an array's; an object's member values
  std::vector<std::string> keys;  // an object's member names, in the order written

  // The member named key of an object; null when absent or not an object.
  // An object's members are keys[i] and items[i].
  const jsonValue* find(std::string_view key) const;
  jsonValue* find(std::string_view key) {
    return const_cast<jsonValue*>(static_cast<const jsonValue&>(*this).find(key));
  }
};

// The bytes a value written by appendJsonBytes holds; none for any other value.
std::optional<std::string> bytesOf(const jsonValue& value);

// Parses one whole value; none when the text is not exactly one JSON value
// of the forms above (a torn or foreign line).
std::optional<jsonValue> parseJson(std::string_view text);

// Reads one JSON text a member at a time without building it, for a caller
// that wants a few members of many lines and checks what it takes from them
// elsewhere. It is lenient where parseJson is strict: it does not check
// UTF-8, duplicate keys, commas or what follows the value, and takes a
// string without escapes as a view of the text. Any fault it meets makes
// failed() true, and every call after it returns nothing.
class jsonScanner {
 public:
  explicit jsonScanner(std::string_view text) : text_(text) {}

  // Takes the '{' the next value begins with; false when it is no object.
  bool enterObject();
  // Takes the key of the next member of the object entered last, and its
  // ':'; false at the object's end (its '}' taken) or on a fault.
  bool nextKey(std::string_view& key);
  // Takes the '[' the next value begins with; false when it is no array.
  bool enterArray();
  // Whether the array entered last has another item; false at its end (its
  // ']' taken) or on a fault.
  bool nextItem();
  // The next value as an integer, a string's text (in scratch where it has
  // escapes), or bytes as appendJsonBytes wrote them; none, and failed(),
  // when it is another kind.
  std::optional<std::int64_t> integer();
  std::optional<std::string_view> string(std::string& scratch);
  std::optional<std::string_view> bytes(std::string& scratch);
  // Passes over the next value, whatever it is.
  bool skip();

  bool failed() const { return failed_; }
  // Whether nothing but spaces is left.
  bool atEnd();

 private:
  void skipSpace();
  bool fail();
  bool skipString();
  // Takes the opening of an object or array.
  bool enter(char opening);
  // Takes the comma before the next member or item; false at the closing
  // (taken) or on a fault.
  bool nextMember(char closing);
  bool skip(int depth);  // nested no deeper than the strict parser goes

  std::string_view text_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// The scanner's steps that every member takes, where its callers can inline them.
inline void jsonScanner::skipSpace() {
  while (pos_ < text_.size() &&
         (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' || text_[pos_] == '\n')) {
    ++pos_;
  }
}

inline bool jsonScanner::fail() {
  failed_ = true;
  return false;
}

inline bool jsonScanner::enter(char opening) {
  skipSpace();
  if (failed_ || pos_ >= text_.size() || text_[pos_] != opening) {
    return fail();
  }
  ++pos_;
  return true;
}

inline bool jsonScanner::nextMember(char closing) {
  skipSpace();
  if (failed_ || pos_ >= text_.size()) {
    return fail();
  }
  if (text_[pos_] == closing) {
    ++pos_;
    return false;
  }
  if (text_[pos_] == ',') {
    ++pos_;
  }
  return true;
}

inline bool jsonScanner::enterObject() {
  return enter('{');
}

inline bool jsonScanner::nextKey(std::string_view& key) {
  if (!nextMember('}')) {
    return false;
  }
  skipSpace();
  const std::size_t start = pos_ + 1;
  if (!skipString()) {
    return false;
  }
  key = text_.substr(start, pos_ - 1 - start);
  skipSpace();
  if (pos_ >= text_.size() || text_[pos_] != ':') {
    return fail();
  }
  ++pos_;
  return true;
}

inline bool jsonScanner::enterArray() {
  return enter('[');
}

inline bool jsonScanner::nextItem() {
  return nextMember(']');
}

// Past the string at pos_, escapes and all.
inline bool jsonScanner::skipString() {
  if (pos_ >= text_.size() || text_[pos_] != '"') {
    return fail();
  }
  // Most strings hold no escape: the first quote ends them.
  const std::size_t quote = text_.find('"', pos_ + 1);
  if (quote != std::string_view::npos &&
      text_.substr(pos_ + 1, quote - pos_ - 1).find('\\') == std::string_view::npos) {
    pos_ = quote + 1;
    return true;
  }
  for (std::size_t at = pos_ + 1; at < text_.size(); ++at) {
    if (text_[at] == '"') {
      pos_ = at + 1;
      return true;
    }
    if (text_[at] == '\\') {
      ++at;  // the byte it escapes
    }
  }
  return fail();
}

inline std::optional<std::int64_t> jsonScanner::integer() {
  skipSpace();
  const bool negative = pos_ < text_.size() && text_[pos_] == '-';
  pos_ += negative ? 1 : 0;
  const std::size_t start = pos_;
  std::uint64_t magnitude = 0;
  for (; pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; ++pos_) {
    const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
    if (__builtin_mul_overflow(magnitude, 10U, &magnitude) ||
        __builtin_add_overflow(magnitude, digit, &magnitude)) {
      fail();
      return std::nullopt;
    }
  }
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (failed_ || pos_ == start || (!negative && magnitude >= kCutoff) || (negative && magnitude > kCutoff)) {
    fail();
    return std::nullopt;
  }
  return static_cast<std::int64_t>(negative ? std::uint64_t{0} - magnitude : magnitude);
}

// Appends text as a JSON string, quotes included: '"', '\\' and control
// characters escaped, everything else as it is. The text should be UTF-8.
void appendJsonString(std::string& out, std::string_view text);

// Whether text is valid UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view text);

// The text with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

// Appends bytes that must come back as they are (a path, a template): a JSON
// string when they are valid UTF-8, else {"b64":"…"}, their standard base64.
void appendJsonBytes(std::string& out, std::string_view bytes);

// Builds one JSON object, member by member, in the order given.
class jsonObjectWriter {
 public:
  explicit jsonObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // A text for people: bytes that are not UTF-8 become U+FFFD.
  jsonObjectWriter& string(std::string_view key, std::string_view value);
  // Bytes kept exactly (appendJsonBytes).
  jsonObjectWriter& bytes(std::string_view key, std::string_view value);
  jsonObjectWriter& integer(std::string_view key, std::int64_t value);
  jsonObjectWriter& boolean(std::string_view key, bool value);
  // A member whose value the caller appends as raw JSON text.
  jsonObjectWriter& raw(std::string_view key, std::string_view json);
  // Closes the object.
  void end() { out_.push_back('}'); }

 private:
  void key(std::string_view name);

  std::string& out_;
  bool first_ = true;
};

}  // namespace zarn
