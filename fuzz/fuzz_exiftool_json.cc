// Decoding exiftool's output never crashes, and what it returns is an object
// whose numbers are all doubles.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "media/metadata.h"

namespace {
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
  return 0;
}
