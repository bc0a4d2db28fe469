#pragma once

// Every setting zarn takes from its environment (the ZARN_* variables), read
// in one place before any thread starts or anything is walked.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "driver/progress_display.h"
#include "media/media_types.h"
#include "transfer/transfer.h"
#include "util/termination.h"

namespace zarn {

// What the environment sets for a run, one field per variable; an unset or
// empty variable leaves its field as it is here. What each value means is in
// zarn(1).
struct environmentSettings {
  std::size_t jobs = 1;       // ZARN_JOBS: reads ahead, exiftool processes, files in flight
  bool stayOpen = false;      // ZARN_STAY_OPEN
  MediaTypeList moreTypes{};  // ZARN_TYPES
  bool quickTimeUtc = false;  // ZARN_QUICKTIME_UTC
  undatedFiles undated{};     // ZARN_UNDATED
  progressSetting progress = progressSetting::automatic;  // ZARN_PROGRESS
  bool companions = false;                                // ZARN_COMPANIONS: a file's family travels with it
  bool verify = false;                                    // ZARN_VERIFY
};

// A variable's value by its name, nullptr when it is unset: getenv's shape.
using environmentLookup = std::function<const char*(const char*)>;

// Reads every ZARN_* variable through `lookup`, in a fixed order (ZARN_JOBS,
// ZARN_STAY_OPEN, ZARN_TYPES, ZARN_QUICKTIME_UTC, ZARN_UNDATED, ZARN_PROGRESS,
// ZARN_COMPANIONS, ZARN_VERIFY); the first bad value fails with its one line
// to print, naming the variable and the value. cpuCount is what ZARN_JOBS=auto
// stands for.
std::expected<environmentSettings, std::string> readEnvironment(const environmentLookup& lookup,
                                                                std::size_t cpuCount);

// readEnvironment over this process's environment and usable CPUs. Call it
// before any thread starts: nothing in zarn sets the environment.
std::expected<environmentSettings, std::string> readProcessEnvironment();

// The most metadata reads that may run at once, whatever ZARN_JOBS asks.
inline constexpr std::size_t kMaxJobs = 256;

// Each job may hold a persistent exiftool and, beside it, a one-process run
// of its own; the termination handler must know of every one.
static_assert(2 * kMaxJobs <= kMaxRegisteredChildren, "every child zarn starts is killed with it");

// How many metadata reads may run at once, from the value of ZARN_JOBS
// (nullptr when unset): unset or empty gives 1; a positive decimal integer
// gives itself, capped at kMaxJobs; "auto" gives cpuCount (also capped).
// Anything else fails with the one line to print, naming the variable and
// the value: ZARN_JOBS="0": want a positive whole number or auto.
std::expected<std::size_t, std::string> parseJobs(const char* value, std::size_t cpuCount);

// Whether to keep long-running exiftool processes, from the value of
// ZARN_STAY_OPEN (nullptr when unset): unset, empty or "0" gives false, "1"
// true. Anything else fails with the one line to print, naming the variable
// and the value: ZARN_STAY_OPEN="yes": want 0 or 1.
std::expected<bool, std::string> parseStayOpen(const char* value);

// A yes-or-no knob: unset, empty or "0" gives false, "1" true. Anything else
// fails as NAME="VALUE": want 0 or 1.
std::expected<bool, std::string> parseSwitch(const char* name, const char* value);

// Where files without a capture date go, from the value of ZARN_UNDATED:
// unset or empty, by their modification time; "skip", left in place; any other
// value is a destination template, which fails at its first unknown token as
// ZARN_UNDATED="VALUE": unknown token %{TOKEN}.
std::expected<undatedFiles, std::string> parseUndated(const char* value);

// Whether to show progress, from the value of ZARN_PROGRESS: unset or empty,
// on a terminal; "0", never; "1", also where standard error is not one.
// Anything else fails as ZARN_PROGRESS="VALUE": want 0 or 1.
std::expected<progressSetting, std::string> parseProgress(const char* value);

// Whether a file's family travels with it, from the value of ZARN_COMPANIONS,
// read as ZARN_STAY_OPEN is: ZARN_COMPANIONS="x": want 0 or 1.
std::expected<bool, std::string> parseCompanions(const char* value);

// The number of CPUs this process may run on (its affinity mask); 1 when it
// cannot be told.
std::size_t usableCpuCount();

}  // namespace zarn
