#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zarn {

// How many leading bytes the content check considers.
inline constexpr std::size_t kSniffLength = 512;

// The content type of a file from its first bytes (at most kSniffLength are
// considered), as a fixed table of signatures decides it. Pure.
std::string_view detectContentType(std::span<const unsigned char> head);

}  // namespace zarn
