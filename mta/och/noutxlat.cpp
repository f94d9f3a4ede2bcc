// noutxlat: the outbound converter task outxlat, started by the controller.
#include "mta/och/och.h"
#include "mta/runtime/mtachild.h"

int main(int argc, char** argv) { return MTARunProcess(argc, argv, OCMain); }
