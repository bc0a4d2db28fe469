#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace zarn {

// The metadata of one file: tag name -> JSON value, as exiftool reports it.
// Always a JSON object. Numbers are numbers, never read as text.
using ExiftoolJSONResponse = nlohmann::json;

// The argument that names the file at `path` to exiftool: the path, with "./"
// in front when it begins with "-", so it cannot read as an option.
std::string exiftoolArgument(const std::string& path);

// Runs `exiftool -json PATH` (found on PATH at every call, no shell, stdin from
// /dev/null, stderr drained and dropped) on exiftoolArgument(PATH) and decodes
// its answer.
// Failures:
// the not-found and relative-path texts, "fork/exec PATH: reason",
// "exit status N", "signal: NAME", the decoding errors, "no metadata returned".
Result<ExiftoolJSONResponse> loadMetadata(const std::string& path);

// Decodes exiftool's standard output: an array (or null) of objects (or null).
// Returns the first element's tags; "unexpected end of JSON input" for empty
// output, "no metadata returned" for [] and null, the JSON reader's message
// for anything malformed or of the wrong kind. Pure: safe to fuzz.
Result<ExiftoolJSONResponse> decodeExiftoolOutput(std::string_view output);

}  // namespace zarn
