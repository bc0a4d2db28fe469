// exiftool's answer is decoded with nlohmann's SAX interface: its parser is
// iterative, and the handler below builds the first element with an explicit
// stack, so no input, however deeply nested, can exhaust the call stack. The
// handler checks the shape (an array or null of objects or null) as events
// arrive; after a wrong kind it only lets the parser finish, so that a syntax
// error later in the text still wins and nothing at all is decoded.
//
// The reader is strict but for two habits, both closed by the input it is fed
// through: it takes a NUL byte for the end of the text, and it skips a UTF-8
// byte-order mark at the start. JSON allows neither outside a string.

#include "media/metadata.h"

#include <cstdint>
#include <string>
#include <vector>

#include "util/process.h"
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

class exiftoolSax {
 public:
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

  bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/,
                   const nlohmann::detail::exception& ex) {
    syntaxError_ = Error::make(readerMessage(ex.what()));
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

// Hands the reader the text byte by byte, but a NUL byte outside a string and
// the first byte of a byte-order mark at the start come as a value beyond the
// byte range. The reader stops at neither: no token begins with such a value,
// so it reports the byte as it reports any other stray one ("invalid literal"),
// and its message still shows the byte itself.
class strictJsonInput {
 public:
  using char_type = char;
  using int_type = std::char_traits<char>::int_type;

  explicit strictJsonInput(std::string_view text) : text_(text) {}

  int_type get_character() {
    if (pos_ == text_.size()) {
      return std::char_traits<char>::eof();
    }
    const char c = text_[pos_++];
    const int_type value = std::char_traits<char>::to_int_type(c);
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      return value;
    }
    if (c == '"') {
      inString_ = true;
    }
    const bool strayNul = c == '\0';
    const bool byteOrderMark = pos_ == 1 && text_.starts_with("\xEF\xBB\xBF");
    return strayNul || byteOrderMark ? value + kBeyondByte : value;
  }

 private:
  static constexpr int_type kBeyondByte = 0x100;

  std::string_view text_;
  std::size_t pos_ = 0;
  bool inString_ = false;
  bool escaped_ = false;  // the previous byte was a backslash inside a string
};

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
  exiftoolSax handler;
  try {
    nlohmann::detail::parser<json, strictJsonInput>(strictJsonInput(output)).sax_parse(&handler);
  } catch (const json::exception& ex) {
    return std::unexpected(Error::make(readerMessage(ex.what())));
  }
  return std::move(handler).result();
}

Result<ExiftoolJSONResponse> loadMetadata(const std::string& path) {
  auto program = lookPath("exiftool");
  if (!program) {
    return std::unexpected(program.error());
  }
  // exiftool would take a leading "-" for an option; "./" keeps it a file name.
  std::string argument = path.starts_with('-') ? strCat("./", path) : path;
  auto output = runCaptureOutput(*program, {"exiftool", "-json", argument});
  if (!output) {
    return std::unexpected(output.error());
  }
  return decodeExiftoolOutput(*output);
}

}  // namespace zarn
