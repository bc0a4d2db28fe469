#pragma once

#include <string>

#include "util/error.h"

namespace zarn {

// Copies src to a new file dst (0666 less the umask), streaming every byte,
// then flushes the file and its directory to stable storage. Never replaces
// anything: an existing name at dst fails as "open DST: file exists".
// Failures come back unchanged: "open PATH: …", "read …", "write …", "sync …".
// A failure after dst was created leaves the partial file in place.
Error copyFile(const std::string& src, const std::string& dst);

// Renames src to dst without replacing anything at dst; across file systems,
// copies (as copyFile) and removes src only after the copy is durable.
// Failures: "renamed failed: %w", "fallback copy failed for SRC, DST: %w",
// "failed to remove source SRC: %w".
Error moveFile(const std::string& src, const std::string& dst);

}  // namespace zarn
