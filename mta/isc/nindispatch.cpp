// nindispatch: the inbound session controller, started by the controller as "indispatch".
#include "mta/isc/isc.h"
#include "mta/runtime/mtachild.h"

int main(int argc, char** argv) { return MTARunProcess(argc, argv, SMTPISCThread); }
