/*
 * Walks parsed JSON text down to one timestamp, giving nullopt at the first step whose shape does
 * not fit.
 */
#include "media/sidecar_dates.h"

#include <charconv>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace zarn {

std::optional<std::int64_t> takeoutTimestamp(std::string_view jsonText) {
  // With exceptions off, malformed text yields a discarded value, which the object check below
  // turns away.
  const nlohmann::json doc = nlohmann::json::parse(jsonText, nullptr, false);
  if (!doc.is_object()) {
    return std::nullopt;
  }
  auto taken = doc.find("photoTakenTime");
  if (taken == doc.end() || !taken->is_object()) {
    return std::nullopt;
  }
  auto stamp = taken->find("timestamp");
  if (stamp == taken->end()) {
    return std::nullopt;
  }
  if (stamp->is_number_integer()) {
    return stamp->get<std::int64_t>();
  }
  if (!stamp->is_string()) {
    return std::nullopt;
  }
  const auto& text = stamp->get_ref<const std::string&>();
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars stops at the first non-digit, so "1700000000.5" leaves end at the dot and is
  // refused; overflow sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return seconds;
}

}  // namespace zarn
