// Copies SRC to DST with copyFile, for bench/copy.sh.
#include <string>

#include "path_forms.h"
#include "util/output.h"
#include "util/strings.h"

int main(int argc, char** argv) {
  zarn::FdSink err(2, "/dev/stderr");
  if (argc != 3) {
    err.write("usage: copy_file SRC DST\n");
    return 2;
  }
  zarn::Error failure = zarn::copyFile(argv[1], argv[2]);
  // An Error tests true only when it holds a failure, so success falls through to exit 0; usage
  // mistakes give 2.
  if (failure) {
    err.write(zarn::strCat(failure.message(), "\n"));
    return 1;
  }
  return 0;
}
