#include "media/media_types.h"

#include <algorithm>

#include "util/quote.h"
#include "util/strings.h"

namespace zarn {
namespace {

constexpr std::string_view kFamilies[] = {"image/", "video/"};

std::string_view trimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The characters a media type's subtype may hold (a token of RFC 2045).
bool isSubtypeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
}

}  // namespace

std::expected<MediaTypeList, std::string> MediaTypeList::parse(const char* value) {
  const std::string_view text = value != nullptr ? value : "";
  MediaTypeList list;
  if (text.empty()) {
    return list;
  }
  auto bad = [&] {
    return std::unexpected(
        strCat("ZARN_TYPES=", quote(text),
               ": want media types such as image/heic, families image/* or video/*, or all, "
               "separated by commas"));
  };
  std::string_view rest = text;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string item = asciiLower(trimBlanks(rest.substr(0, comma)));
    if (item == "all") {
      list.families_.assign(std::begin(kFamilies), std::end(kFamilies));
    } else {
      const auto family = std::find_if(std::begin(kFamilies), std::end(kFamilies),
                                       [&](std::string_view f) { return item.starts_with(f); });
      if (family == std::end(kFamilies)) {
        return bad();
      }
      const std::string_view subtype = std::string_view(item).substr(family->size());
      if (subtype == "*") {
        list.families_.emplace_back(*family);
      } else if (!subtype.empty() && std::all_of(subtype.begin(), subtype.end(), isSubtypeChar)) {
        list.types_.push_back(item);
      } else {
        return bad();
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  return list;
}

bool MediaTypeList::matches(std::string_view mimeType) const {
  const std::string type = asciiLower(mimeType);
  return std::find(types_.begin(), types_.end(), type) != types_.end() ||
         std::any_of(families_.begin(), families_.end(), [&](const std::string& family) {
           return type.starts_with(family) && type.size() > family.size();
         });
}

}  // namespace zarn
