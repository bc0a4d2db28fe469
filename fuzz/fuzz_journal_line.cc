// Decoding a journal line never crashes, and a line that decodes to a record
// encodes back to a line that decodes to the same record: what the journal
// reads, it can write again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "journal/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto record = zarn::decode(line);
  if (!record) {
    return 0;
  }
  const std::string again = zarn::encode(*record);
  if (again.empty() || again.back() != '\n' || again.find('\n') != again.size() - 1) {
    std::abort();
  }
  const auto back = zarn::decode(std::string_view(again).substr(0, again.size() - 1));
  if (!back || !(*back == *record)) {
    std::abort();
  }
  return 0;
}
