// exiftool's answer is decoded with nlohmann's SAX interface: its parser is
// iterative, and the handler below builds the first element with an explicit
// stack, so no input, however deeply nested, can exhaust the call stack. The
// handler checks the shape (an array or null of objects or null) as events
// arrive; after a wrong kind it only lets the parser finish, so that a syntax
// error later in the text still wins and nothing at all is decoded.
//
// The reader is strict but for two habits: it takes a NUL byte for the end of
// the text, and it skips a UTF-8 byte-order mark at the start. JSON allows
// neither: a control character inside a string must be escaped, so a raw NUL
// byte has no place anywhere. A check in front of the reader refuses both, in
// the reader's own words for a stray byte where it stands (see forbiddenByte).

#include "media/exiftool_json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/strings.h"

namespace zarn {

namespace {

using json = nlohmann::json;

const char* kindWithArticle(json::value_t kind) {
  switch (kind) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

// The JSON reader's message without its "[json.exception.KIND.N] " tag. A text
// that ends before its value does reads as the empty output does.
std::string readerMessage(const std::string& what) {
  std::string_view text = what;
  if (text.starts_with("[json.exception.")) {
    std::size_t close = text.find("] ");
    if (close != std::string_view::npos) {
      text.remove_prefix(close + 2);
    }
  }
  std::size_t dash = text.find(" - ");
  if (text.starts_with("parse error") && dash != std::string_view::npos &&
      text.substr(dash + 3).starts_with("unexpected end of input")) {
    return "unexpected end of JSON input";
  }
  return std::string(text);
}

// A byte of the text that the reader is not to see: it reads a stand-in in
// its place (see forbiddenByte).
struct standIn {
  std::size_t offset;
  std::string_view shown;  // the real byte as the reader's messages show it
};

// The stand-in for a forbidden byte: a control character, which the reader
// refuses wherever it stands, with the same words as for a NUL byte
// ("invalid literal" between tokens, "invalid string: control character …"
// inside a string, and the words of a cut number, literal or escape).
constexpr std::string_view kStandIn = "\x01";
constexpr std::string_view kStandInShown = "<U+0001>";

// The first byte the reader must not see: a byte-order mark at the start, or
// else the first NUL byte.
std::optional<standIn> forbiddenByte(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return standIn{0, "\xEF"};
  }
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return standIn{nul, "<U+0000>"};
  }
  return std::nullopt;
}

// The reader's message about the stand-in, made to tell of the real byte: it
// quotes the bytes last read, the stand-in last ("last read: '…<U+0001>'",
// perhaps followed by what was expected); inside a string the reader also
// names the control character.
std::string showRealByte(std::string message, const standIn& replaced) {
  if (std::size_t at = message.rfind(strCat(kStandInShown, "'")); at != std::string::npos) {
    message.replace(at, kStandInShown.size(), replaced.shown);
  }
  constexpr std::string_view kControl = "control character U+0001 (SOH) must be escaped to \\u0001";
  if (std::size_t at = message.find(kControl); at != std::string::npos) {
    message.replace(at, kControl.size(), "control character U+0000 (NUL) must be escaped to \\u0000");
  }
  return message;
}

class exiftoolSax {
 public:
  explicit exiftoolSax(std::optional<standIn> replaced = std::nullopt) : replaced_(replaced) {}

  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return value(json(nullptr)); }
  bool boolean(bool val) { return value(json(val)); }
  bool number_integer(number_integer_t val) { return value(json(static_cast<double>(val))); }
  bool number_unsigned(number_unsigned_t val) { return value(json(static_cast<double>(val))); }
  // The reader has already refused a number beyond the double range.
  bool number_float(number_float_t val, const string_t& /*text*/) { return value(json(val)); }
  bool string(string_t& val) { return value(json(std::move(val))); }
  bool binary(binary_t& val) { return value(json(std::move(val))); }

  bool start_object(std::size_t /*elements*/) { return open(json::value_t::object); }
  bool start_array(std::size_t /*elements*/) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& val) {
    if (building()) {
      // operator[] finds an earlier member of that name, so the later value wins.
      slot_ = &(*stack_.back())[val];
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*lastToken*/,
                   const nlohmann::json::exception& ex) {
    std::string message = readerMessage(ex.what());
    // position counts the bytes read, the one refused included.
    if (replaced_ && position == replaced_->offset + 1) {
      message = showRealByte(std::move(message), *replaced_);
    }
    syntaxError_ = Error::make(std::move(message));
    return false;
  }

  Result<ExiftoolJSONResponse> result() && {
    if (!syntaxError_.ok()) {
      return std::unexpected(syntaxError_);
    }
    if (!kindError_.ok()) {
      return std::unexpected(kindError_);
    }
    if (elements_ == 0) {
      return std::unexpected(Error::make("no metadata returned"));
    }
    return std::move(first_);
  }

 private:
  // Depth 0 is the top value, depth 1 an element of the top array; deeper
  // values belong to an element, of which only the first is built.
  bool building() const { return !stack_.empty(); }

  bool checkKind(json::value_t kind) {
    if (depth_ == 0) {
      if (kind != json::value_t::array && kind != json::value_t::null) {
        kindError_ = Error::make(
            strCat("type error: the top-level value is ", kindWithArticle(kind), ", not an array or null"));
      }
    } else if (depth_ == 1) {
      if (kind != json::value_t::object && kind != json::value_t::null) {
        kindError_ =
            Error::make(strCat("type error: element ", std::to_string(elements_), " of the array is ",
                               kindWithArticle(kind), ", not an object or null"));
      }
      ++elements_;
    }
    return kindError_.ok();
  }

  json* place(json&& val) {
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(val));
      return &parent.back();
    }
    *slot_ = std::move(val);
    return slot_;
  }

  bool value(json&& val) {
    if (!kindError_.ok() || !checkKind(val.type())) {
      return true;
    }
    if (building()) {
      place(std::move(val));
    }
    return true;
  }

  bool open(json::value_t kind) {
    const bool firstElement = depth_ == 1 && elements_ == 0;
    const bool fine = kindError_.ok() && checkKind(kind);
    ++depth_;
    if (!fine) {
      return true;
    }
    if (firstElement) {
      stack_.push_back(&first_);
    } else if (building()) {
      stack_.push_back(place(json(kind)));
    }
    return true;
  }

  bool close() {
    --depth_;
    if (building()) {
      stack_.pop_back();
    }
    return true;
  }

  std::optional<standIn> replaced_;
  std::size_t depth_ = 0;
  std::size_t elements_ = 0;
  std::vector<json*> stack_;  // the open containers of the first element
  json* slot_ = nullptr;      // where the next member of the innermost object goes
  json first_ = json::object();
  Error syntaxError_;
  Error kindError_;
};

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

Result<ExiftoolJSONResponse> decodeExiftoolOutput(std::string_view output) {
  bool blank = true;
  for (char c : output) {
    if (!isJsonSpace(c)) {
      blank = false;
      break;
    }
  }
  if (blank) {
    return std::unexpected(Error::make("unexpected end of JSON input"));
  }
  const std::optional<standIn> forbidden = forbiddenByte(output);
  exiftoolSax handler(forbidden);
  try {
    if (forbidden) {
      // Everything after the stand-in is never reached: the reader refuses it.
      json::sax_parse(strCat(output.substr(0, forbidden->offset), kStandIn), &handler);
    } else {
      json::sax_parse(output, &handler);
    }
  } catch (const json::exception& ex) {
    return std::unexpected(Error::make(readerMessage(ex.what())));
  }
  return std::move(handler).result();
}

}  // namespace zarn
