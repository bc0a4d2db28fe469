// Template expansion: a template without "%" comes back unchanged and with no
// error; any other reports at most the first unknown token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/types.h"
#include "naming/template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the template, the rest the file's name.
  std::size_t split = input.find('\n');
  std::string_view pattern = input.substr(0, split);
  std::string_view name =
      split == std::string_view::npos ? std::string_view("IMG_0001.JPG") : input.substr(split + 1);

  zarn::fileInfo record;
  record.name = std::string(name);
  record.modTime = zarn::timePoint::fromCivil(2024, 3, 5, 7, 8, 9, 45987000, 0);
  zarn::extraFileInfo extra;
  extra.filePath = "/src/" + record.name;
  extra.fileExtension =
      std::string(name.substr(name.rfind('.') == std::string_view::npos ? name.size() : name.rfind('.') + 1));
  record.sys = extra;

  zarn::resolveResult result = zarn::resolve(record, pattern);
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
