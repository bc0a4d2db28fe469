#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zarn {

// Lexical cleaning: runs of "/" become one, "." elements go, ".." removes the
// element before it (dropped at the root of an absolute path, kept at the start
// of a relative one), no trailing "/" but for the root; "" becomes ".".
std::string cleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string joinPath(std::initializer_list<std::string_view> elements);

// Everything up to the last "/", cleaned; "." when there is no "/".
std::string dirPart(std::string_view path);

// The suffix from the last "." of the last element, the dot included; "" when none.
std::string_view extensionOf(std::string_view path);

// The last element: trailing "/" dropped, then what follows the last "/";
// "" gives "." and a path of only "/" gives "/".
std::string_view baseName(std::string_view path);

}  // namespace zarn
