/*
 * Turns JSON text into jsonValue trees, reads or passes over single values without building a
 * tree, and writes JSON back out. parseJson runs a recursive-descent parser that moves one
 * position through the text and gives up at the first fault. The jsonScanner methods share its
 * depth limit and call its string decoder only for strings that hold a backslash. On the writing
 * side jsonObjectWriter places commas and keys and leaves quoting to appendJsonString. Bytes that
 * are not UTF-8 go out as a b64 object, which bytesOf and jsonScanner::bytes turn back into bytes.
 */
#include "journal/json.h"

#include <array>
#include <charconv>

#include "journal/base64.h"

#include "util/unicode.h"

namespace zarn {

namespace {

// Deep enough for every record; a foreign line nested deeper is refused
// rather than followed down the stack.
constexpr int kMaxDepth = 16;

// Makes one pass, with pos_ at the next byte not yet taken. After a method returns false, pos_ and
// the value being filled stay as the fault left them, so both are to be dropped, as whole() does.
class parser {
 public:
  explicit parser(std::string_view text) : text_(text) {}

  // Decodes the string at the start of the text into out; whether it is one.
  static bool stringAt(std::string_view text, std::string& out) { return parser(text).parseString(out); }

  std::optional<jsonValue> whole() {
    jsonValue value;
    if (!parseValue(value, 0)) {
      return std::nullopt;
    }
    skipSpace();
    // Only spaces may follow the value: "{} x" stops with pos_ at 3 of 4 and is refused.
    if (pos_ != text_.size()) {
      return std::nullopt;
    }
    return value;
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' || text_[pos_] == '\n')) {
      ++pos_;
    }
  }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // substr stops at the end of the text, so a cut "tru" just compares unequal. The byte after the
  // word is not looked at: "truex" passes here and fails in the caller, which wants a comma, a
  // closing or the end.
  bool takeWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  bool parseValue(jsonValue& value, int depth) {
    // The outermost value has depth 0, so 17 nested arrays pass if the innermost is empty; a value
    // inside that one would have depth 17 and is refused.
    if (depth > kMaxDepth) {
      return false;
    }
    skipSpace();
    if (pos_ >= text_.size()) {
      return false;
    }
    switch (text_[pos_]) {
      case '{':
        value.type = jsonValue::kind::object;
        return parseObject(value, depth);
      case '[':
        value.type = jsonValue::kind::array;
        return parseArray(value, depth);
      case '"':
        value.type = jsonValue::kind::string;
        return parseString(value.text);
      case 't':
        value.type = jsonValue::kind::boolean;
        value.boolean = true;
        return takeWord("true");
      case 'f':
        value.type = jsonValue::kind::boolean;
        // boolean keeps its default of false, which relies on each caller passing a fresh value.
        return takeWord("false");
      case 'n':
        return takeWord("null");
      default:
        value.type = jsonValue::kind::integer;
        // Whatever begins no other kind ends up here; a byte that is neither a minus nor a digit
        // fails as a number without digits.
        return parseInteger(value.integer);
    }
  }

  bool parseObject(jsonValue& value, int depth) {
    ++pos_;
    skipSpace();
    if (take('}')) {
      return true;
    }
    // As many members as a record's largest object has, in one allocation.
    constexpr std::size_t kUsualMembers = 8;
    value.keys.reserve(kUsualMembers);
    value.items.reserve(kUsualMembers);
    for (;;) {
      skipSpace();
      std::string key;
      if (!parseString(key)) {
        return false;
      }
      // find() answers only for an object, so this duplicate check needs the type that parseValue
      // sets before calling. It searches linearly, so the cost grows with the square of the member
      // count.
      if (value.find(key) != nullptr) {
        return false;
      }
      skipSpace();
      if (!take(':')) {
        return false;
      }
      jsonValue member;
      if (!parseValue(member, depth + 1)) {
        return false;
      }
      // Name and value are added together, and only once the value has parsed, so that keys[i]
      // keeps belonging to items[i].
      value.keys.push_back(std::move(key));
      value.items.push_back(std::move(member));
      skipSpace();
      if (take('}')) {
        return true;
      }
      // After a comma the loop demands another key, so a trailing comma as in {"a":1,} fails in
      // parseString at the brace.
      if (!take(',')) {
        return false;
      }
    }
  }

  bool parseArray(jsonValue& value, int depth) {
    ++pos_;
    skipSpace();
    if (take(']')) {
      return true;
    }
    for (;;) {
      jsonValue item;
      if (!parseValue(item, depth + 1)) {
        return false;
      }
      value.items.push_back(std::move(item));
      skipSpace();
      if (take(']')) {
        return true;
      }
      if (!take(',')) {
        return false;
      }
    }
  }

  // JSON's grammar for an integer: an optional minus, then 0 or a digit run
  // without a leading zero; a fraction or exponent is refused.
  bool parseInteger(std::int64_t& out) {
    const bool negative = take('-');
    const std::size_t start = pos_;
    std::uint64_t magnitude = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Each step is checked for unsigned overflow, since a wrapped magnitude could pass the range
      // test below.
      if (__builtin_mul_overflow(magnitude, 10U, &magnitude) ||
          __builtin_add_overflow(magnitude, digit, &magnitude)) {
        return false;
      }
      ++pos_;
    }
    const std::size_t digits = pos_ - start;
    if (digits == 0 || (digits > 1 && text_[start] == '0')) {
      return false;
    }
    // 2^63 is the magnitude of the smallest int64: 9223372036854775808 is accepted with a minus
    // and refused without one.
    constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
    if ((!negative && magnitude >= kCutoff) || (negative && magnitude > kCutoff)) {
      return false;
    }
    // The negation is done unsigned because 2^63 has no positive int64 to negate. For -5 it gives
    // 2^64 - 5, which converts to -5.
    out = static_cast<std::int64_t>(negative ? std::uint64_t{0} - magnitude : magnitude);
    return true;
  }

  bool parseHex4(std::uint32_t& out) {
    // Checking the length once lets the loop read four bytes without further tests. Each digit
    // shifts the sum by 16: 00e9 gives 0, 0, 14, then 14 * 16 + 9 = 233.
    if (pos_ + 4 > text_.size()) {
      return false;
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out * 16 + digit;
    }
    return true;
  }

  // A \u escape, with its low half when it is a high surrogate.
  bool parseUnicodeEscape(std::string& out) {
    std::uint32_t unit = 0;
    if (!parseHex4(unit)) {
      return false;
    }
    // A low half that no high half precedes stands for no character.
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!takeWord("\\u") || !parseHex4(low) || low < 0xDC00 || low > 0xDFFF) {
        return false;
      }
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, static_cast<std::int32_t>(unit));
    return true;
  }

  // Appends the decoded text to out without clearing it, so callers hand in an empty string. On
  // success pos_ is just past the closing quote.
  bool parseString(std::string& out) {
    if (!take('"')) {
      return false;
    }
    const std::size_t start = pos_;
    for (;;) {
      if (pos_ >= text_.size()) {
        return false;
      }
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        break;
      }
      if (c < 0x20) {
        return false;
      }
      if (c != '\\') {
        // A run of plain bytes goes in at once.
        const std::size_t runStart = pos_;
        // Stops at the same bytes the tests above single out, so a run has at least one byte and
        // the outer loop always moves on.
        while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
               static_cast<unsigned char>(text_[pos_]) >= 0x20) {
          ++pos_;
        }
        out.append(text_.substr(runStart, pos_ - runStart));
        continue;
      }
      ++pos_;
      if (pos_ >= text_.size()) {
        return false;
      }
      const char escape = text_[pos_++];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out.push_back(escape);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u':
          if (!parseUnicodeEscape(out)) {
            return false;
          }
          break;
        default:
          return false;
      }
    }
    // The source between the quotes is checked once, not the decoded text. That is enough: escapes
    // are plain ASCII here, and lone surrogates were refused while decoding.
    const std::string_view raw = text_.substr(start, pos_ - start);
    ++pos_;
    return isValidUtf8(raw);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Searches in the order written. The pointer leads into items, so adding a member can leave it
// dangling.
const jsonValue* jsonValue::find(std::string_view key) const {
  if (type != kind::object) {
    return nullptr;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) {
      return &items[i];
    }
  }
  return nullptr;
}

std::optional<std::string_view> jsonScanner::string(std::string& scratch) {
  skipSpace();
  // The text may already have ended here; start is used only after skipString has found an opening
  // quote at start - 1.
  const std::size_t start = pos_ + 1;
  if (failed_ || !skipString()) {
    fail();
    return std::nullopt;
  }
  const std::string_view raw = text_.substr(start, pos_ - 1 - start);
  if (raw.find('\\') == std::string_view::npos) {
    return raw;
  }
  scratch.clear();
  // Decoding starts again at the opening quote, while pos_ already lies past the string. The
  // strict decoder also checks UTF-8 and control characters, which a string without escapes is
  // spared. scratch is cleared first because the decoder appends.
  if (!parser::stringAt(text_.substr(start - 1), scratch)) {
    fail();
    return std::nullopt;
  }
  return scratch;
}

std::optional<std::string_view> jsonScanner::bytes(std::string& scratch) {
  skipSpace();
  if (pos_ < text_.size() && text_[pos_] == '"') {
    return string(scratch);
  }
  std::string encoded;
  std::string_view key;
  if (!enterObject() || !nextKey(key) || key != "b64") {
    fail();
    return std::nullopt;
  }
  // The result may be a view of encoded, which therefore has to live until the base64 is decoded.
  auto text = string(encoded);
  // nextKey must find the closing brace, so a second member is refused. It returns false on a
  // fault as well, hence the look at failed_.
  if (!text || nextKey(key) || failed_) {
    fail();
    return std::nullopt;
  }
  auto decoded = base64Decode(*text);
  if (!decoded) {
    fail();
    return std::nullopt;
  }
  // The returned view needs storage that outlives this call, so the decoded bytes move into the
  // caller's scratch.
  scratch = std::move(*decoded);
  return scratch;
}

bool jsonScanner::skip() {
  return skip(0);
}

bool jsonScanner::skip(int depth) {
  skipSpace();
  if (failed_ || pos_ >= text_.size() || depth > kMaxDepth) {
    return fail();
  }
  switch (text_[pos_]) {
    case '"':
      return skipString();
    case '{':
      ++pos_;
      for (std::string_view key; nextKey(key);) {
        if (!skip(depth + 1)) {
          return false;
        }
      }
      // The loop ends both at the closing brace and on a fault; only failed_ tells them apart.
      return !failed_;
    case '[':
      ++pos_;
      while (nextItem()) {
        if (!skip(depth + 1)) {
          return false;
        }
      }
      return !failed_;
    default: {
      // A number or a literal: up to the next delimiter.
      const std::size_t start = pos_;
      while (pos_ < text_.size() &&
             std::string_view(",}] \t\r\n").find(text_[pos_]) == std::string_view::npos) {
        ++pos_;
      }
      // The word itself is not checked, but an empty one is a fault: in "[1,]" the item after the
      // comma would start at the bracket.
      return pos_ > start || fail();
    }
  }
}

bool jsonScanner::atEnd() {
  skipSpace();
  return !failed_ && pos_ == text_.size();
}

std::optional<jsonValue> parseJson(std::string_view text) {
  return parser(text).whole();
}

bool isValidUtf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII bytes are passed without a call to decodeUtf8. An empty text counts as valid.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const DecodedChar decoded = decodeUtf8(text, pos);
    if (decoded.codePoint < 0) {
      return false;
    }
    pos += decoded.length;
  }
  return true;
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr std::array<char, 16> kHex{'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  out.push_back('"');
  // The unsigned cast keeps bytes from 0x80 up, the parts of longer UTF-8 characters, from
  // comparing below 0x20 where char is signed. 0x7F is escaped too, though JSON allows it bare.
  const auto plain = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c != 0x7F && ch != '"' && ch != '\\';
  };
  while (!text.empty()) {
    // A run of bytes that need no escape goes in at once.
    std::size_t run = 0;
    while (run < text.size() && plain(text[run])) {
      ++run;
    }
    out.append(text.substr(0, run));
    if (run == text.size()) {
      break;
    }
    const char ch = text[run];
    text.remove_prefix(run + 1);
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      default:
        break;
    }
    // Any other byte that is not plain is a control character.
    out.append("\\u00");
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  out.push_back('"');
}

std::string toValidUtf8(std::string_view text) {
  if (isValidUtf8(text)) {
    return std::string(text);
  }
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const DecodedChar decoded = decodeUtf8(text, pos);
    appendUtf8(out, decoded.codePoint < 0 ? 0xFFFD : decoded.codePoint);
    // Bad bytes advance by decoded.length too, so the loop relies on it being at least 1 for them.
    pos += decoded.length;
  }
  return out;
}

void appendJsonBytes(std::string& out, std::string_view bytes) {
  if (isValidUtf8(bytes)) {
    appendJsonString(out, bytes);
    return;
  }
  // The base64 alphabet holds nothing JSON must escape, so it goes straight between the quotes:
  // the single byte 0xFF becomes {"b64":"/w=="}.
  out.append("{\"b64\":\"").append(base64Encode(bytes)).append("\"}");
}

std::optional<std::string> bytesOf(const jsonValue& value) {
  if (value.type == jsonValue::kind::string) {
    return value.text;
  }
  // The object must have b64 as its sole member; one with more is taken for something else and
  // gives none.
  if (value.type == jsonValue::kind::object && value.keys.size() == 1 && value.keys[0] == "b64" &&
      value.items[0].type == jsonValue::kind::string) {
    return base64Decode(value.items[0].text);
  }
  return std::nullopt;
}

void jsonObjectWriter::key(std::string_view name) {
  // The comma goes before each member but the first, so end() has no trailing one to remove.
  if (!first_) {
    out_.push_back(',');
  }
  first_ = false;
  appendJsonString(out_, name);
  out_.push_back(':');
}

jsonObjectWriter& jsonObjectWriter::string(std::string_view name, std::string_view value) {
  key(name);
  if (isValidUtf8(value)) {
    appendJsonString(out_, value);
  } else {
    appendJsonString(out_, toValidUtf8(value));
  }
  return *this;
}

jsonObjectWriter& jsonObjectWriter::bytes(std::string_view name, std::string_view value) {
  key(name);
  appendJsonBytes(out_, value);
  return *this;
}

jsonObjectWriter& jsonObjectWriter::integer(std::string_view name, std::int64_t value) {
  key(name);
  // The longest int64 takes 20 characters, a minus and 19 digits, so to_chars cannot run out of
  // room and its error is not looked at.
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out_.append(digits.data(), written.ptr);
  return *this;
}

jsonObjectWriter& jsonObjectWriter::boolean(std::string_view name, bool value) {
  key(name);
  out_.append(value ? "true" : "false");
  return *this;
}

// json is copied unchecked and has to be one complete value; an empty one would leave the key
// without a value.
jsonObjectWriter& jsonObjectWriter::raw(std::string_view name, std::string_view json) {
  key(name);
  out_.append(json);
  return *this;
}

}  // namespace zarn
