// Drives the naming code for bench/checksum.sh.
//   checksum_bench sum FILE          prints calculateChecksum(FILE)
//   checksum_bench place SRC DEST    prints getUniquePath(SRC, DEST); the call is
//                                    framed by two marker writes to stderr so a
//                                    syscall trace can be cut to the call alone
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "path_forms.h"

namespace {

void marker(const char* text) {
  // One write each, so the trace shows exactly where the call begins and ends.
  ssize_t ignored = ::write(2, text, std::strlen(text));
  static_cast<void>(ignored);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "sum") == 0) {
    auto sum = zarn::calculateChecksum(argv[2]);
    if (!sum) {
      std::fprintf(stderr, "%s\n", sum.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", sum->c_str());
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "place") == 0) {
    const std::string src = argv[2];
    const std::string dest = argv[3];
    marker("--placement begins--\n");
    auto result = zarn::getUniquePath(src, dest);
    marker("--placement ends--\n");
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().message().c_str());
      return 1;
    }
    std::printf("%s %d\n", result->path.c_str(), static_cast<int>(result->status));
    return 0;
  }
  std::fprintf(stderr, "usage: checksum_bench sum FILE | place SRC DEST\n");
  return 2;
}
