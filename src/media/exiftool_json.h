#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace zarn {

// The metadata of one file: tag name -> JSON value, as exiftool reports it.
// Always a JSON object. Numbers are numbers, never read as text.
using ExiftoolJSONResponse = nlohmann::json;

// Decodes exiftool's standard output: an array (or null) of objects (or null).
// Returns the first element's tags; "unexpected end of JSON input" for empty
// output, "no metadata returned" for [] and null, the JSON reader's message
// for anything malformed or of the wrong kind. Pure: safe to fuzz.
Result<ExiftoolJSONResponse> decodeExiftoolOutput(std::string_view output);

}  // namespace zarn
