#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarn {

// Base64 as the journal writes bytes that are not UTF-8 (RFC 4648, padded).
std::string base64Encode(std::string_view bytes);
// None for text that is not the padded base64 of some bytes, in the one form
// base64Encode gives them.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace zarn
