#pragma once

#include <string>
#include <string_view>

namespace zarn {

// The "%q" form of a text: inside double quotes, with a backslash before '"' and
// '\\'; \a \b \f \n \r \t \v for those controls; \xNN (lower-case hex) for each
// byte that is not valid UTF-8 and for the other ASCII controls; \uNNNN or
// \UNNNNNNNN for other characters that are not printable. Printable characters
// (letters, marks, numbers, punctuation, symbols, the ASCII space) stay as they are.
std::string quote(std::string_view text);

}  // namespace zarn
