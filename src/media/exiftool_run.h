#pragma once

// One exiftool process run for one file, and its answer decoded: what the
// one-process-per-file reader does, and what a long-running process falls
// back to. The only header beside exiftool_json.h that shows the JSON
// library's types; the rest of zarn sees mediaFacts (reader.h).

#include <string>
#include <vector>

#include "media/exiftool_json.h"
#include "util/error.h"

namespace zarn {

// The argument that names the file at `path` to exiftool: the path, with "./"
// in front when it begins with "-", so it cannot read as an option.
std::string exiftoolArgument(const std::string& path);

// Runs `exiftool -json [OPTIONS…] PATH` (found on PATH at every call, no
// shell, stdin from /dev/null, stderr drained and dropped) on
// exiftoolArgument(PATH) and decodes its answer.
// Failures:
// the not-found and relative-path texts, "fork/exec PATH: reason",
// "exit status N", "signal: NAME", the decoding errors, "no metadata returned".
Result<ExiftoolJSONResponse> loadMetadata(const std::string& path,
                                          const std::vector<std::string>& options = {});

}  // namespace zarn
