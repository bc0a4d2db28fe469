#include "driver/environment.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "naming/template.h"
#include "util/quote.h"
#include "util/strings.h"

namespace zarn {

std::expected<std::size_t, std::string> parseJobs(const char* value, std::size_t cpuCount) {
  const std::string_view text = value != nullptr ? value : "";
  if (text.empty()) {
    return 1;
  }
  if (text == "auto") {
    return std::clamp<std::size_t>(cpuCount, 1, kMaxJobs);
  }
  const bool allDigits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::size_t jobs = 0;
  if (allDigits) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), jobs);
    if (ec == std::errc::result_out_of_range) {
      return kMaxJobs;  // only digits, just very many of them
    }
  }
  if (!allDigits || jobs == 0) {
    return std::unexpected(strCat("ZARN_JOBS=", quote(text), ": want a positive whole number or auto"));
  }
  return std::min(jobs, kMaxJobs);
}

std::expected<bool, std::string> parseSwitch(const char* name, const char* value) {
  const std::string_view text = value != nullptr ? value : "";
  if (text.empty() || text == "0") {
    return false;
  }
  if (text == "1") {
    return true;
  }
  return std::unexpected(strCat(name, "=", quote(text), ": want 0 or 1"));
}

std::expected<bool, std::string> parseStayOpen(const char* value) {
  return parseSwitch("ZARN_STAY_OPEN", value);
}

std::expected<progressSetting, std::string> parseProgress(const char* value) {
  if (value == nullptr || *value == '\0') {
    return progressSetting::automatic;
  }
  auto always = parseSwitch("ZARN_PROGRESS", value);
  if (!always) {
    return std::unexpected(always.error());
  }
  return *always ? progressSetting::always : progressSetting::never;
}

std::expected<undatedFiles, std::string> parseUndated(const char* value) {
  const std::string_view text = value != nullptr ? value : "";
  if (text.empty()) {
    return undatedFiles{};
  }
  if (text == "skip") {
    return undatedFiles{undatedFiles::rule::skip, ""};
  }
  // Any values will do: only the tokens are looked at.
  const templateValues sample{"IMG_0001.JPG", "JPG", TimePoint()};
  if (Error unknown = resolve(sample, text).err) {
    return std::unexpected(strCat("ZARN_UNDATED=", quote(text), ": ", unknown.message()));
  }
  return undatedFiles{undatedFiles::rule::ownTemplate, std::string(text)};
}

std::expected<bool, std::string> parseCompanions(const char* value) {
  return parseSwitch("ZARN_COMPANIONS", value);
}

std::size_t usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

std::expected<environmentSettings, std::string> readEnvironment(const environmentLookup& lookup,
                                                                std::size_t cpuCount) {
  environmentSettings settings;
  auto jobs = parseJobs(lookup("ZARN_JOBS"), cpuCount);
  if (!jobs) {
    return std::unexpected(jobs.error());
  }
  settings.jobs = *jobs;
  auto stayOpen = parseStayOpen(lookup("ZARN_STAY_OPEN"));
  if (!stayOpen) {
    return std::unexpected(stayOpen.error());
  }
  settings.stayOpen = *stayOpen;
  auto moreTypes = MediaTypeList::parse(lookup("ZARN_TYPES"));
  if (!moreTypes) {
    return std::unexpected(moreTypes.error());
  }
  settings.moreTypes = std::move(*moreTypes);
  auto quickTimeUtc = parseSwitch("ZARN_QUICKTIME_UTC", lookup("ZARN_QUICKTIME_UTC"));
  if (!quickTimeUtc) {
    return std::unexpected(quickTimeUtc.error());
  }
  settings.quickTimeUtc = *quickTimeUtc;
  auto undated = parseUndated(lookup("ZARN_UNDATED"));
  if (!undated) {
    return std::unexpected(undated.error());
  }
  settings.undated = std::move(*undated);
  auto progress = parseProgress(lookup("ZARN_PROGRESS"));
  if (!progress) {
    return std::unexpected(progress.error());
  }
  settings.progress = *progress;
  auto companions = parseCompanions(lookup("ZARN_COMPANIONS"));
  if (!companions) {
    return std::unexpected(companions.error());
  }
  settings.companions = *companions;
  auto verify = parseSwitch("ZARN_VERIFY", lookup("ZARN_VERIFY"));
  if (!verify) {
    return std::unexpected(verify.error());
  }
  settings.verify = *verify;
  return settings;
}

std::expected<environmentSettings, std::string> readProcessEnvironment() {
  return readEnvironment([](const char* name) { return std::getenv(name); },  // NOLINT(concurrency-mt-unsafe)
                         usableCpuCount());
}

}  // namespace zarn
