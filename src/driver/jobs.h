#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zarn {

// The most metadata reads that may run at once, whatever ZARN_JOBS asks.
inline constexpr std::size_t kMaxJobs = 256;

// How many metadata reads may run at once, from the value of ZARN_JOBS
// (nullptr when unset): unset or empty gives 1; a positive decimal integer
// gives itself, capped at kMaxJobs; "auto" gives cpuCount (also capped).
// Anything else fails with the one line to print, naming the variable and
// the value: ZARN_JOBS="0": want a positive whole number or auto.
std::expected<std::size_t, std::string> parseJobs(const char* value, std::size_t cpuCount);

// The number of CPUs this process may run on (its affinity mask); 1 when it
// cannot be told.
std::size_t usableCpuCount();

}  // namespace zarn
