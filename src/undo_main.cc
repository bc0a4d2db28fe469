/*
 * Passes the arguments to undoMain and returns its exit status.
 */
#include "undo/program.h"

int main(int argc, char** argv) {
  return zarn::undoMain(argc, argv);
}
