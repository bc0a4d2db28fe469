#include "driver/environment.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <utility>

#include "naming/template.h"
#include "util/quote.h"
#include "util/strings.h"

namespace zarn {

namespace {

// What a knob's value is read against besides itself.
struct knobContext {
  std::size_t cpuCount;  // what ZARN_JOBS=auto stands for
};

// Each parser reads a set, non-empty value; a refused value fails with the
// reason, which follows NAME="VALUE": in the line printed.

std::expected<std::size_t, std::string> parseJobs(std::string_view value, const knobContext& context) {
  if (value == "auto") {
    return std::clamp<std::size_t>(context.cpuCount, 1, kMaxJobs);
  }
  const bool allDigits = std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::size_t jobs = 0;
  if (allDigits) {
    const auto parsed = std::from_chars(value.data(), value.data() + value.size(), jobs);
    if (parsed.ec == std::errc::result_out_of_range) {
      return kMaxJobs;  // only digits, just very many of them
    }
  }
  if (!allDigits || jobs == 0) {
    return std::unexpected("want a positive whole number or auto");
  }
  return std::min(jobs, kMaxJobs);
}

std::expected<bool, std::string> parseSwitch(std::string_view value, const knobContext& /*context*/) {
  if (value == "0") {
    return false;
  }
  if (value == "1") {
    return true;
  }
  return std::unexpected("want 0 or 1");
}

// "0": never; "1": also where standard error is not a terminal.
std::expected<progressSetting, std::string> parseProgress(std::string_view value,
                                                          const knobContext& context) {
  auto always = parseSwitch(value, context);
  if (!always) {
    return std::unexpected(std::move(always.error()));
  }
  return *always ? progressSetting::always : progressSetting::never;
}

// "skip" leaves such files in place; any other value is their destination
// template, refused at its first unknown token.
std::expected<undatedFiles, std::string> parseUndated(std::string_view value,
                                                      const knobContext& /*context*/) {
  if (value == "skip") {
    return undatedFiles{undatedFiles::rule::skip, ""};
  }
  // Any values will do: only the tokens are looked at.
  const templateValues sample{"IMG_0001.JPG", "JPG", TimePoint()};
  if (Error unknown = resolve(sample, value).err) {
    return std::unexpected(unknown.message());
  }
  return undatedFiles{undatedFiles::rule::ownTemplate, std::string(value)};
}

constexpr std::string_view kMediaFamilies[] = {"image/", "video/"};

std::string_view trimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The characters a media type's subtype may hold (a token of RFC 2045), in
// lower case.
bool isSubtypeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
}

// Adds one item of a ZARN_TYPES list, in lower case, to list: all, a family
// (image/*) or a type (image/heic). False for anything else.
bool addMediaTypeItem(std::string_view item, MediaTypeList& list) {
  if (item == "all") {
    for (std::string_view family : kMediaFamilies) {
      list.addFamily(family);
    }
    return true;
  }
  const auto family = std::find_if(std::begin(kMediaFamilies), std::end(kMediaFamilies),
                                   [&](std::string_view f) { return item.starts_with(f); });
  if (family == std::end(kMediaFamilies)) {
    return false;
  }
  const std::string_view subtype = item.substr(family->size());
  if (subtype == "*") {
    list.addFamily(*family);
    return true;
  }
  if (subtype.empty() || !std::all_of(subtype.begin(), subtype.end(), isSubtypeChar)) {
    return false;
  }
  list.addType(item);
  return true;
}

// Items separated by commas, in any case, blanks around each ignored.
// Any path: what it names is opened, and its failure reported, when the run starts.
std::expected<std::string, std::string> parseJournal(std::string_view value, const knobContext& /*context*/) {
  return std::string(value);
}

std::expected<MediaTypeList, std::string> parseMediaTypes(std::string_view value,
                                                          const knobContext& /*context*/) {
  MediaTypeList list;
  std::string_view rest = value;
  for (;;) {
    const auto comma = rest.find(',');
    if (!addMediaTypeItem(asciiLower(trimBlanks(rest.substr(0, comma))), list)) {
      return std::unexpected(
          "want media types such as image/heic, families image/* or video/*, or all, separated by commas");
    }
    if (comma == std::string_view::npos) {
      return list;
    }
    rest.remove_prefix(comma + 1);
  }
}

// Parses a knob's value into its field of the settings; fails as the parser does.
using knobReader = std::expected<void, std::string> (*)(std::string_view value, const knobContext& context,
                                                        environmentSettings& settings);

template <auto parse, auto field>
std::expected<void, std::string> parseInto(std::string_view value, const knobContext& context,
                                           environmentSettings& settings) {
  auto parsed = parse(value, context);
  static_assert(
      std::is_same_v<decltype(parsed),
                     std::expected<std::remove_reference_t<decltype(settings.*field)>, std::string>>,
      "a knob's parser gives its field's type");
  if (!parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  settings.*field = std::move(*parsed);
  return {};
}

struct knob {
  const char* name;
  knobReader read;
};

// Every ZARN_* variable, in the order read: the first bad value is the one
// reported. A new knob is one more row, with its field in environmentSettings
// and its parser above.
constexpr knob kKnobs[] = {
    {"ZARN_JOBS", parseInto<parseJobs, &environmentSettings::jobs>},
    {"ZARN_STAY_OPEN", parseInto<parseSwitch, &environmentSettings::stayOpen>},
    {"ZARN_TYPES", parseInto<parseMediaTypes, &environmentSettings::moreTypes>},
    {"ZARN_QUICKTIME_UTC", parseInto<parseSwitch, &environmentSettings::quickTimeUtc>},
    {"ZARN_UNDATED", parseInto<parseUndated, &environmentSettings::undated>},
    {"ZARN_PROGRESS", parseInto<parseProgress, &environmentSettings::progress>},
    {"ZARN_COMPANIONS", parseInto<parseSwitch, &environmentSettings::companions>},
    {"ZARN_VERIFY", parseInto<parseSwitch, &environmentSettings::verify>},
    {"ZARN_JOURNAL", parseInto<parseJournal, &environmentSettings::journal>},
};

}  // namespace

std::size_t usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // This fails when the kernel's CPU mask is larger than cpu_set_t; the answer is then 1.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

std::expected<environmentSettings, std::string> readEnvironment(const environmentLookup& lookup,
                                                                std::size_t cpuCount) {
  const knobContext context{cpuCount};
  environmentSettings settings;
  for (const knob& row : kKnobs) {
    const char* value = lookup(row.name);
    if (value == nullptr || *value == '\0') {
      continue;  // unset or empty: the field keeps its default
    }
    if (auto read = row.read(value, context, settings); !read) {
      return std::unexpected(strCat(row.name, "=", quote(value), ": ", read.error()));
    }
    settings.given.emplace_back(row.name, value);
  }
  return settings;
}

std::expected<environmentSettings, std::string> readProcessEnvironment() {
  return readEnvironment([](const char* name) { return std::getenv(name); },  // NOLINT(concurrency-mt-unsafe)
                         usableCpuCount());
}

}  // namespace zarn
