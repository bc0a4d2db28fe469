// Template expansion: a template without "%" comes back unchanged and with no
// error; any other reports at most the first unknown token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/time_point.h"
#include "naming/template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the template, the rest the file's name.
  std::size_t split = input.find('\n');
  std::string_view pattern = input.substr(0, split);
  std::string_view name =
      split == std::string_view::npos ? std::string_view("IMG_0001.JPG") : input.substr(split + 1);

  const std::size_t dot = name.rfind('.');
  const zarn::templateValues values{std::string(name),
                                    std::string(dot == std::string_view::npos ? "" : name.substr(dot + 1)),
                                    zarn::TimePoint::fromCivil(2024, 3, 5, 7, 8, 9, 45987000, 0)};
  zarn::resolveResult result = zarn::resolve(values, pattern);
  if (pattern.find('%') == std::string_view::npos && (result.text != pattern || result.err)) {
    std::abort();
  }
  if (result.err && result.err.message().rfind("unknown token %{", 0) != 0) {
    std::abort();
  }
  // The filename test is a pure function of the template.
  if (zarn::isFilenameTemplate(pattern) != zarn::isFilenameTemplate(std::string(pattern))) {
    std::abort();
  }
  return 0;
}
