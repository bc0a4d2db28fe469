/*
 * Expands naming templates by copying literal text through and replacing each "%" reference with
 * text computed from one file's values. The scan finds a reference, the table lookup maps its
 * token to a resolver, and the result is appended before scanning resumes past the reference. The
 * test for whether a template names the file itself uses the same scanner, so both agree on what
 * counts as a reference. No mutable state is shared, and each call depends only on its arguments
 * and the constant table.
 */
#include "naming/template.h"

#include <charconv>
#include <cstdint>

#include "util/strings.h"
#include "util/unicode.h"

namespace zarn {

namespace {

constexpr std::string_view kMonthNames[] = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December",
};

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A reference spans [begin, end): the "%" and the run of letters and digits after it.
struct reference {
  std::size_t begin = std::string_view::npos;
  std::size_t end = std::string_view::npos;

  bool found() const { return begin != std::string_view::npos; }
  // Call only when found() is true: with both ends at npos the arithmetic wraps and the whole text
  // would come back as the token.
  std::string_view token(std::string_view text) const { return text.substr(begin + 1, end - begin - 1); }
};

// The leftmost reference at or after pos; a "%" not followed by an ASCII letter
// or digit is plain text, so "%%YR" holds one reference, starting at the second "%".
reference findReference(std::string_view text, std::size_t pos) {
  // Stopping one short of the end keeps text[pos + 1] in range, so a trailing "%" stays plain
  // text, as does everything in an empty string.
  for (; pos + 1 < text.size(); ++pos) {
    if (text[pos] == '%' && isAsciiAlnum(text[pos + 1])) {
      std::size_t end = pos + 2;
      // The run is greedy: "%YR_%FP" yields YR because "_" ends it, while "%YRx" yields the token
      // YRx, which the table lacks.
      while (end < text.size() && isAsciiAlnum(text[end])) {
        ++end;
      }
      return {pos, end};
    }
  }
  return {};
}

// The value in decimal, filled on the left with `fill` to `width` characters. A
// negative value keeps its sign in front of the filled digits.
std::string padded(std::int64_t value, std::size_t width, char fill) {
  // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose positive
  // counterpart does not fit in int64_t.
  std::uint64_t magnitude =
      value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude);
  static_cast<void>(ec);  // 24 characters hold every 64-bit value
  std::string_view text(digits, static_cast<std::size_t>(end - digits));
  std::string out;
  if (value < 0) {
    out.push_back('-');
  }
  // Width counts digits only and is a minimum: -5 at width 4 gives "-0005", and 12345 at width 4
  // keeps all five digits.
  if (text.size() < width) {
    out.append(width - text.size(), fill);
  }
  out.append(text);
  return out;
}

CivilTime captureClock(const templateValues& v) {
  return v.captureTime.wallClock();
}

std::string monthName(const templateValues& v) {
  // The month must be 1 to 12, as nothing here checks the index.
  return std::string(kMonthNames[captureClock(v).month - 1]);
}

// The extension without one leading ".".
std::string extensionText(const templateValues& v) {
  std::string_view ext = v.extension;
  if (ext.starts_with('.')) {
    ext.remove_prefix(1);
  }
  return std::string(ext);
}

}  // namespace

// The array size is fixed by kTokenCount, so adding a row means raising that constant too.
// Captureless lambdas convert to plain function pointers, which lets the table be a constant. On
// day 7, DR gives "7", DdR gives " 7" and dR gives "07".
constinit const std::array<tokenEntry, kTokenCount> variableMap = {{
    {"YR", [](const templateValues& v) { return padded(captureClock(v).year, 4, '0'); }},
    {"yR", [](const templateValues& v) { return padded(captureClock(v).year % 100, 2, '0'); }},
    {"mR", [](const templateValues& v) { return monthName(v); }},
    {"mmR", [](const templateValues& v) { return monthName(v).substr(0, 3); }},
    {"mmmR", [](const templateValues& v) { return padded(captureClock(v).month, 2, '0'); }},
    {"DR", [](const templateValues& v) { return padded(captureClock(v).day, 1, '0'); }},
    {"DdR", [](const templateValues& v) { return padded(captureClock(v).day, 2, ' '); }},
    {"dR", [](const templateValues& v) { return padded(captureClock(v).day, 2, '0'); }},
    {"DYR", [](const templateValues& v) { return padded(captureClock(v).yearDay, 3, ' '); }},
    {"DyR", [](const templateValues& v) { return padded(captureClock(v).yearDay, 3, '0'); }},
    {"HR", [](const templateValues& v) { return padded(captureClock(v).hour, 2, '0'); }},
    {"MR", [](const templateValues& v) { return padded(captureClock(v).minute, 1, '0'); }},
    {"MmR", [](const templateValues& v) { return padded(captureClock(v).minute, 2, '0'); }},
    {"SR", [](const templateValues& v) { return padded(captureClock(v).second, 1, '0'); }},
    {"SsR", [](const templateValues& v) { return padded(captureClock(v).second, 2, '0'); }},
    // Milliseconds are cut, never rounded: .999999999 stays in its own second.
    {"MSR", [](const templateValues& v) { return padded(captureClock(v).nanosecond / 1000000, 3, '0'); }},
    {"EP", [](const templateValues& v) { return extensionText(v); }},
    {"EuP", [](const templateValues& v) { return toUpperUnicode(extensionText(v)); }},
    {"ElP", [](const templateValues& v) { return toLowerUnicode(extensionText(v)); }},
    {"FP", [](const templateValues& v) { return v.name; }},
    {"FlP", [](const templateValues& v) { return toLowerUnicode(v.name); }},
}};

// Matches the whole token exactly, so MR (minute) and mR (month name) stay distinct.
varResolver lookupToken(std::string_view token) {
  for (const tokenEntry& entry : variableMap) {
    if (entry.token == token) {
      return entry.resolver;
    }
  }
  return nullptr;
}

resolveResult resolve(const templateValues& values, std::string_view pattern) {
  resolveResult result;
  result.text.reserve(pattern.size() + 32);
  std::size_t pos = 0;
  for (reference ref = findReference(pattern, pos); ref.found(); ref = findReference(pattern, pos)) {
    result.text.append(pattern.substr(pos, ref.begin - pos));
    std::string_view token = ref.token(pattern);
    if (varResolver resolver = lookupToken(token)) {
      // What a resolver returns is never scanned again: a name like a%YR.jpg stays as it is.
      result.text.append(resolver(values));
    } else {
      result.text.append(pattern.substr(ref.begin, ref.end - ref.begin));
      if (!result.err) {
        result.err = Error::make(strCat("unknown token %{", token, "}"));
      }
    }
    // A reference spans at least two characters, so this always moves forward and the loop ends,
    // even after an unknown token.
    pos = ref.end;
  }
  // Copies the tail after the last reference, or the entire pattern when it has none.
  result.text.append(pattern.substr(pos));
  return result;
}

bool isFilenameTemplate(std::string_view templateText) {
  std::size_t slash = templateText.rfind('/');
  std::string_view lastSegment =
      slash == std::string_view::npos ? templateText : templateText.substr(slash + 1);
  // An empty template or one ending in "/" names only a directory.
  if (lastSegment.empty()) {
    return false;
  }
  if (lastSegment.find('.') != std::string_view::npos) {
    return true;
  }
  reference first = findReference(lastSegment, 0);
  if (!first.found()) {
    return false;
  }
  // References are counted without looking them up, so unknown tokens count too: "%YR-%dR" is a
  // file name, "%YR" alone is not.
  if (findReference(lastSegment, first.end).found()) {
    return true;
  }
  std::string_view token = first.token(lastSegment);
  return token == "FP" || token == "FlP";
}

}  // namespace zarn
