// Decoding a journal line never crashes, and a line that decodes to a record
// encodes back to a line that decodes to the same record: what the journal
// reads, it can write again unchanged. The index's reading of a line without
// decoding it never crashes either, and for a line that decodes it finds the
// keys the record gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "journal/index.h"
#include "journal/record.h"
#include "journal_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const zarn::lineKeys keys = zarn::keysOfLine(line);
  const auto record = zarn::decode(line);
  if (!record) {
    return 0;
  }
  if (!(keys == zarn::testing::keysOfRecord(*record))) {
    std::abort();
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
