/*
 * Hands the command line to CvsRenderMain and exits with its status.
 */
#include "tools/cvsrender/cvsrender.h"

int main(int argc, char** argv) {
  return CvsRenderMain(argc, argv);
}
