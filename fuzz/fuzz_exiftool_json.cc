// Decoding exiftool's output never crashes; what it returns is an object whose
// numbers are all doubles; and it accepts exactly the texts a strict JSON
// grammar accepts, with only the four white-space characters around the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "media/exiftool_json.h"

namespace {

// Walks the tree with an explicit stack instead of recursion, so deep nesting costs heap rather
// than call stack. The pointers stay valid because root is not modified meanwhile.
bool onlyDoubles(const nlohmann::json& root) {
  std::vector<const nlohmann::json*> pending{&root};
  while (!pending.empty()) {
    const nlohmann::json* value = pending.back();
    pending.pop_back();
    if (value->is_number_integer() || value->is_number_unsigned()) {
      return false;
    }
    if (value->is_structured()) {
      for (const auto& child : *value) {
        pending.push_back(&child);
      }
    }
  }
  return true;
}

// JSON as RFC 8259 writes it, in UTF-8, with strings of Unicode characters
// only (a surrogate escape must be half of a pair). Recursive descent, which
// the short inputs of a fuzz run afford.
class strictGrammar {
 public:
  explicit strictGrammar(std::string_view text) : text_(text) {}

  // The closing position test is what rejects trailing text: "{} x" parses an object, skips the
  // space and stops at the x.
  bool accepts() {
    space();
    if (!value()) {
      return false;
    }
    space();
    return pos_ == text_.size();
  }

 private:
  bool atEnd() const { return pos_ == text_.size(); }
  // The 0 returned at the end looks the same as a real NUL byte, so callers that must tell them
  // apart also ask atEnd().
  unsigned char peek() const { return atEnd() ? 0 : static_cast<unsigned char>(text_[pos_]); }
  bool take(char c) {
    if (!atEnd() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // On a mismatch nothing is consumed. substr clamps the length near the end of the text, so a
  // cut-off word such as "tru" simply compares unequal.
  bool word(std::string_view w) {
    if (text_.substr(pos_, w.size()) != w) {
      return false;
    }
    pos_ += w.size();
    return true;
  }
  void space() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }
  bool digit() {
    if (!atEnd() && peek() >= '0' && peek() <= '9') {
      ++pos_;
      return true;
    }
    return false;
  }
  bool digits() {
    if (!digit()) {
      return false;
    }
    while (digit()) {
    }
    return true;
  }

  // One byte decides the production. Whatever is not listed, the end of the text included, goes to
  // number(), which fails for want of a digit.
  bool value() {
    switch (peek()) {
      case '{':
        return object();
      case '[':
        return array();
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  bool object() {
    take('{');
    space();
    if (take('}')) {
      return true;
    }
    do {
      space();
      // This runs again after each comma, so a trailing comma as in {"a":1,} fails here: the next
      // byte is "}" and not a quote.
      if (peek() != '"' || !string()) {
        return false;
      }
      space();
      if (!take(':')) {
        return false;
      }
      space();
      if (!value()) {
        return false;
      }
      space();
    } while (take(','));
    return take('}');
  }

  bool array() {
    take('[');
    space();
    if (take(']')) {
      return true;
    }
    do {
      space();
      // For "[1,]" the second pass reaches number() at the "]" and fails, which rules out the
      // trailing comma.
      if (!value()) {
        return false;
      }
      space();
    } while (take(','));
    return take(']');
  }

  bool number() {
    take('-');
    // A leading zero stands alone: "01" consumes the 0 and returns true, and the left-over 1 then
    // fails in the caller, which expects a separator, a closing bracket or the end.
    if (!take('0') && !digits()) {
      return false;
    }
    if (take('.') && !digits()) {
      return false;
    }
    if (take('e') || take('E')) {
      // At most one sign is taken, so "1e+-5" fails in digits().
      if (!take('+')) {
        take('-');
      }
      return digits();
    }
    return true;
  }

  // Four hex digits after "\u".
  bool hex4(unsigned& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = peek();
      unsigned nibble = 0;
      if (c >= '0' && c <= '9') {
        nibble = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        nibble = static_cast<unsigned>(c - 'a') + 10;
      } else if (c >= 'A' && c <= 'F') {
        nibble = static_cast<unsigned>(c - 'A') + 10;
      } else {
        return false;
      }
      ++pos_;
      unit = unit * 16 + nibble;
    }
    return true;
  }

  bool escape() {
    // After a backslash that ends the text, peek() gives 0 and pos_ moves one past the end. The
    // default case returns false, and every caller passes that up at once, so nothing is read from
    // there.
    const unsigned char c = peek();
    ++pos_;
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u': {
        unsigned unit = 0;
        if (!hex4(unit) || (unit >= 0xDC00 && unit <= 0xDFFF)) {
          return false;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          unsigned low = 0;
          return word("\\u") && hex4(low) && low >= 0xDC00 && low <= 0xDFFF;
        }
        return true;
      }
      default:
        return false;
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes (Unicode's table 3-7).
  bool multiByte() {
    const unsigned char lead = peek();
    int continuation = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation = 2;
      // Only the first continuation byte has a narrowed range: E0 and F0 exclude overlong forms,
      // ED excludes the surrogates, and F4 excludes anything above U+10FFFF. ED A0 80 fails
      // because A0 is above 9F.
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    ++pos_;
    for (int i = 0; i < continuation; ++i) {
      const unsigned char c = peek();
      if (atEnd() || c < low || c > high) {
        return false;
      }
      ++pos_;
      // Later continuation bytes may take the full range again.
      low = 0x80;
      high = 0xBF;
    }
    return true;
  }

  bool string() {
    take('"');
    for (;;) {
      if (atEnd()) {
        return false;
      }
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Control characters must be escaped inside a string, so a raw newline is refused.
      if (c < 0x20) {
        return false;
      }
      if (c == '\\') {
        ++pos_;
        if (!escape()) {
          return false;
        }
      } else if (c < 0x80) {
        ++pos_;
      } else if (!multiByte()) {
        return false;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Must match the decoder's wording: a reworded syntax error would no longer be recognised and
// would abort the run on malformed input.
bool isSyntaxError(const std::string& message) {
  return message.starts_with("parse error") || message == "unexpected end of JSON input";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = zarn::decodeExiftoolOutput(input);
  if (decoded) {
    if (!decoded->is_object() || !onlyDoubles(*decoded)) {
      std::abort();
    }
  } else if (decoded.error().message().empty()) {
    std::abort();
  }
  if (size > 65536) {
    return 0;  // beyond what the recursive grammar check can nest
  }
  // A wrong kind or "no metadata returned" comes only after the whole text was
  // read; a number beyond the double range stops the reading where it stands.
  const bool grammatical = strictGrammar(input).accepts();
  const std::string message = decoded ? std::string() : decoded.error().message();
  const bool syntaxError = isSyntaxError(message);
  const bool overflow = message.starts_with("number overflow");
  // A well-formed text may still fail for another reason, but not as a syntax error. A malformed
  // one must give a syntax error or an overflow; a successful decode leaves message empty, so
  // accepting bad text aborts here too.
  if (grammatical ? syntaxError : !syntaxError && !overflow) {
    std::abort();
  }
  return 0;
}
