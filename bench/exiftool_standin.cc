// A stand-in for exiftool that answers every call with the same capture date
// and exits 0, so that bench/run_standin.sh measures zarn's own work per file.
// bench/run_standin.sh puts it first on PATH under the name exiftool.

#include <unistd.h>

namespace {

constexpr char kAnswer[] = "[{\"DateTimeOriginal\":\"2020:01:02 03:04:05\"}]\n";

}  // namespace

int main() {
  const char* p = kAnswer;
  size_t left = sizeof kAnswer - 1;
  while (left > 0) {
    ssize_t n = write(1, p, left);
    if (n <= 0) {
      return 1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}
