// nhkt: the housekeeping task hkt, started by the controller as "hkt".
#include "mta/hkt/hkt.h"
#include "mta/runtime/mtachild.h"

int main(int argc, char** argv) { return MTARunProcess(argc, argv, HKTMain); }
