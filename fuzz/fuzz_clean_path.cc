// Lexical cleaning is idempotent and leaves no trailing "/" but for the root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string cleaned = zarn::cleanPath(input);
  if (cleaned.empty() || zarn::cleanPath(cleaned) != cleaned) {
    std::abort();
  }
  if (cleaned.size() > 1 && cleaned.back() == '/') {
    std::abort();
  }
  if (cleaned.find("//") != std::string::npos ||
      (cleaned.front() == '/') != (!input.empty() && input.front() == '/')) {
    std::abort();
  }
  // The directory part of a path is clean too.
  std::string dir = zarn::dirPart(input);
  if (zarn::cleanPath(dir) != dir) {
    std::abort();
  }
  return 0;
}
