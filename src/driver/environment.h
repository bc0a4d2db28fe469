#pragma once

// Every setting zarn takes from its environment (the ZARN_* variables), read
// in one place before any thread starts or anything is walked.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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
  std::string journal{};                                  // ZARN_JOURNAL: the journal's path; empty for none
  // Each variable set (not empty), with its value as given, in the table's
  // order: what a journal's run record tells of the run's knobs.
  std::vector<std::pair<std::string, std::string>> given{};
};

// A variable's value by its name, nullptr when it is unset: getenv's shape.
using environmentLookup = std::function<const char*(const char*)>;

// Reads every ZARN_* variable through `lookup`, each once, in a fixed order
// (ZARN_JOBS, ZARN_STAY_OPEN, ZARN_TYPES, ZARN_QUICKTIME_UTC, ZARN_UNDATED,
// ZARN_PROGRESS, ZARN_COMPANIONS, ZARN_VERIFY, ZARN_JOURNAL); the first bad value fails
// with its one line to print, NAME="VALUE": REASON, such as
// ZARN_JOBS="0": want a positive whole number or auto. cpuCount is what
// ZARN_JOBS=auto stands for.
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

// The number of CPUs this process may run on (its affinity mask); 1 when it
// cannot be told.
std::size_t usableCpuCount();

}  // namespace zarn
