/*
 * Hands the command line to zarn::runMain and returns its result.
 */
#include "driver/run.h"

int main(int argc, char** argv) {
  return zarn::runMain(argc, argv);
}
